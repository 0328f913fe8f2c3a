/*
 * Checks an ELF32 image in board RAM and turns its named section headers into a linked list that
 * later lookups search by name. parse_update_image has to run before the lookups: it sets
 * image_endian, which the multi-byte reads follow, and puts its records on section_list. Records
 * hold 32-bit board addresses instead of pointers, and section_at converts them on use. A parse
 * does not clear the list, so a second image's records go in front of the first one's.
 */
#include "image/image.h"

#include "board/board.h"
#include "runtime/console.h"
#include "runtime/pool.h"

PROGRAM_STATE uint32_t section_list;
PROGRAM_STATE uint32_t image_endian = image_little_endian;

namespace {

// Offsets in the ELF32 file header and in a section header.
constexpr uint32_t ei_class = 4;
constexpr uint32_t ei_data = 5;
constexpr uint32_t ei_version = 6;
constexpr uint32_t e_shoff = 32;
constexpr uint32_t e_shnum = 48;
constexpr uint32_t e_shstrndx = 50;
constexpr uint32_t sh_name = 0;
constexpr uint32_t sh_addr = 12;
constexpr uint32_t sh_offset = 16;
constexpr uint32_t sh_size = 20;

constexpr uint8_t elf_magic[4] = {0x7F, 'E', 'L', 'F'};

uint8_t image_byte(uint32_t addr) { return *board_ram(addr, 1); }

// Reads width bytes at addr, the first one most significant in a big-endian image.
uint32_t image_read(uint32_t addr, uint32_t width) {
  uint32_t value = 0;
  for (uint32_t i = 0; i < width; ++i) {
    // The byte fetched first becomes the most significant. For bytes 12 34 (hex) and width 2, a
    // big-endian image gives 0x1234 and a little-endian one 0x3412.
    uint32_t at = image_endian == image_big_endian ? i : width - 1 - i;
    value = (value << 8) | image_byte(addr + at);
  }
  return value;
}

// Reads single bytes only, so the result does not depend on image_endian, which is set after this
// check passes.
bool header_accepted(uint32_t image) {
  for (uint32_t i = 0; i < 4; ++i)
    if (image_byte(image + i) != elf_magic[i]) return false;
  uint8_t data = image_byte(image + ei_data);
  return image_byte(image + ei_class) == 1 && image_byte(image + ei_version) == 1 &&
         (data == image_little_endian || data == image_big_endian);
}

// Copies a NUL-terminated name from the image, cut to the record's 35 characters.
void copy_name(char* name, uint32_t from) {
  uint32_t n = 0;
  for (; n < section_name_size - 1; ++n) {
    uint8_t c = image_byte(from + n);
    if (c == 0) break;
    name[n] = static_cast<char>(c);
  }
  // n is at most 35 here, the array's last index, so the NUL fits even after a cut. A cut name no
  // longer matches a lookup by its full name.
  name[n] = '\0';
}

}  // namespace

uint32_t image_read32(uint32_t addr) { return image_read(addr, 4); }

uint32_t image_read16(uint32_t addr) { return image_read(addr, 2); }

image_section* section_at(uint32_t addr) {
  return reinterpret_cast<image_section*>(board_ram(addr, sizeof(image_section)));
}

int32_t parse_update_image(uint32_t image) {
  if (!header_accepted(image)) return 0;
  // Has to come before the first image_read32 or image_read16 below, which would otherwise use the
  // previous byte order.
  image_endian = image_byte(image + ei_data);

  uint32_t table = image + image_read32(image + e_shoff);
  uint32_t count = image_read16(image + e_shnum);
  uint32_t strtab_index = image_read16(image + e_shstrndx);
  // The names' string table is itself a section, found through its own header; sh_name values are
  // offsets into its contents.
  uint32_t strtab = image + image_read32(table + section_header_size * strtab_index + sh_offset);

  console_puts("        SECTION  LMA         OFFSET      SIZE\n");
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t header = table + section_header_size * i;
    uint32_t name = image_read32(header + sh_name);
    // Offset 0 is the empty name in ELF, as in the null header at index 0; such a section takes no
    // pool record.
    if (name == 0) continue;
    uint32_t addr = pool_alloc(sizeof(image_section));
    image_section* record = section_at(addr);
    // Added at the front, so of two sections with the same name the later header is found first.
    record->next = section_list;
    section_list = addr;
    record->data = image + image_read32(header + sh_offset);
    record->load_addr = image_read32(header + sh_addr);
    record->size = image_read32(header + sh_size);
    copy_name(record->name, strtab + name);
    console_printf("%15s  0x%08x  0x%08x  0x%08x\n\r", record->name, record->load_addr, record->data,
                   record->size);
  }
  return 1;
}

uint32_t find_section_addr(const char* name) {
  for (uint32_t addr = section_list; addr != 0; addr = section_at(addr)->next) {
    const char* have = section_at(addr)->name;
    uint32_t i = 0;
    while (have[i] == name[i] && name[i] != '\0') ++i;
    // The loop stops at the first difference or at a shared end, so equality here means both names
    // ended: ".text" does not match ".text2".
    if (have[i] == name[i]) return addr;
  }
  return 0;
}

image_section* find_section(const char* name) {
  uint32_t addr = find_section_addr(name);
  return addr == 0 ? nullptr : section_at(addr);
}
