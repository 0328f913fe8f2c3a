#include "image/code_area.h"

#include "board/board.h"
#include "panel/lcd.h"
#include "panel/leds.h"
#include "runtime/console.h"

PROGRAM_STATE code_directory_t code_directory;
PROGRAM_STATE uint32_t sector_buffer;
PROGRAM_STATE uint32_t write_source;
PROGRAM_STATE uint32_t stage_base;
PROGRAM_STATE uint32_t stage_used;
PROGRAM_STATE uint32_t code_index;
PROGRAM_STATE uint32_t code_current;
PROGRAM_STATE uint32_t code_src;
PROGRAM_STATE uint32_t code_left;

namespace {

void put_le32(uint8_t* to, uint32_t value) {
  for (uint32_t i = 0; i < 4; ++i) to[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Copies the next m bytes of the current section's stream to write_source + pos:
// contents while the position is inside the section, zero pad bytes after it.
void copy_stream(uint32_t pos, uint32_t m) {
  if (m == 0) return;
  const image_section* section = section_at(code_current);
  uint8_t* to = board_ram(write_source + pos, m);
  uint32_t from_contents = 0;
  if (code_src < section->size) {
    from_contents = section->size - code_src;
    if (from_contents > m) from_contents = m;
    __builtin_memcpy(to, board_ram(section->data + code_src, from_contents), from_contents);
  }
  __builtin_memset(to + from_contents, 0, m - from_contents);
  code_src += m;
  code_left -= m;
}

uint32_t smaller(uint32_t a, uint32_t b) { return a < b ? a : b; }

// offset moved past a section of size bytes and its pad bytes, or code_end_unrepresentable once the sum
// passes 32 bits: a size near 2^32 must not wrap round to a small end that seems to fit the flash.
uint32_t past_section(uint32_t offset, uint32_t size) {
  uint64_t end = uint64_t{offset} + ((uint64_t{size} + code_pad_unit - 1) & ~uint64_t{code_pad_unit - 1});
  return end >= code_end_unrepresentable ? code_end_unrepresentable : static_cast<uint32_t>(end);
}

}  // namespace

uint32_t padded_size(uint32_t size) { return (size + code_pad_unit - 1) & ~(code_pad_unit - 1); }

uint32_t code_image_size() {
  console_puts("        SECTION  LMA         OFFSET      SIZE\n");
  uint32_t offset = code_stream_start;
  for (uint32_t k = 0; k < code_section_count; ++k) {
    const image_section* section = find_section(code_sections[k]);
    if (section == nullptr) {
      console_puts("Bad Image !!\r\n");
      lcd_show("  INVALID CODE  ", lcd_text_length);
      halt_blink();
    }
    console_printf("%15s  0x%08x  0x%08x  0x%08x\n\r", section->name, section->load_addr, offset, section->size);
    offset = past_section(offset, section->size);
  }
  return offset;
}

void build_code_directory() {
  uint32_t offset = code_stream_start;
  for (uint32_t k = 0; k < code_section_count; ++k) {
    const image_section* section = find_section(code_sections[k]);
    code_dir_entry& entry = code_directory.entry[k];
    put_le32(entry.load_addr, section->load_addr);
    put_le32(entry.padded_size, padded_size(section->size));
    put_le32(entry.flash_offset, offset);
    offset += padded_size(section->size);
  }
}

void fill_code_buffer(uint32_t n) {
  uint32_t pos = 0;
  if (code_index == 0) {
    __builtin_memcpy(board_ram(write_source, sizeof(code_directory)), &code_directory, sizeof(code_directory));
    pos = sizeof(code_directory);
    n -= sizeof(code_directory);
  }
  if (code_left > 0) {
    uint32_t m = smaller(n, code_left);
    copy_stream(pos, m);
    pos += m;
    n -= m;
  }
  while (n > 0 && code_index < code_section_count) {
    code_current = find_section_addr(code_sections[code_index]);
    ++code_index;
    code_src = 0;
    code_left = padded_size(section_at(code_current)->size);
    uint32_t m = smaller(n, code_left);
    copy_stream(pos, m);
    pos += m;
    n -= m;
  }
  if (n > 0) __builtin_memset(board_ram(write_source + pos, n), 0, n);
}

bool code_stream_done() {
  if (code_left != 0) return false;
  // Sections not begun yet that have no bytes add nothing to the stream: no sector is written for them.
  for (uint32_t k = code_index; k < code_section_count; ++k)
    if (find_section(code_sections[k])->size != 0) return false;
  return true;
}

void next_sector_source(uint32_t n) {
  write_source = stage_base + stage_used;
  stage_used += n;
}
