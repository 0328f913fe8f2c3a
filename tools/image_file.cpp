/*
 * Turns the bytes of an ELF32 file into an ImageFile whose section table and named section
 * contents are known to lie inside the file. load_image reads the file and hands it to
 * parse_image, which checks the identification bytes first, takes the byte order from them, and
 * only then reads the header table, the section names and each section. Each range is checked
 * before the unchecked get32 and get16 read from it. find_payload and contents then answer queries
 * on the parsed result, while check_load_address works on its own, testing a load range against
 * fixed address windows.
 */
#include "tools/image_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "board/address_map.h"
#include "sim/flash_chip.h"
#include "tools/numbers.h"

namespace flashup {

namespace {

constexpr std::array<uint8_t, 4> elf_magic{0x7F, 'E', 'L', 'F'};

// Why the program turns the identification bytes down, or empty when it takes them.
std::string ident_problem(std::span<const uint8_t> b) {
  // Bytes 0 to 6 are read without a length check; parse_image has already required a full ELF
  // header.
  for (size_t i = 0; i < elf_magic.size(); ++i)
    if (b[i] != elf_magic[i]) return "the file does not start with the ELF magic";
  if (b[4] != 1) return fmt::format("EI_CLASS is {}, not 1 (32-bit)", b[4]);
  // Byte 6 is tested before byte 5, so a file with both wrong is reported for its version.
  if (b[6] != 1) return fmt::format("EI_VERSION is {}, not 1", b[6]);
  if (b[5] != 1 && b[5] != 2) return fmt::format("EI_DATA is {}, neither 1 (little-endian) nor 2 (big-endian)", b[5]);
  return {};
}

// The end is exclusive: 0x10 bytes at 0x100 print as 0x00000100..0x00000110.
std::string range_text(uint64_t begin, uint64_t end) { return fmt::format("0x{:08x}..0x{:08x}", begin, end); }

// Throws unless [begin, begin + len) lies inside the file.
void require_inside(const ImageFile& image, uint64_t begin, uint64_t len, std::string_view what, bool plural) {
  // A range that ends exactly at the file's end passes. An empty range still throws when it begins
  // past the end.
  if (begin + len <= image.bytes.size()) return;
  throw ImageError(fmt::format("{}: {} {} {} outside the file (0x{:08x} bytes)", image.name, what,
                               range_text(begin, begin + len), plural ? "lie" : "lies", image.bytes.size()));
}

ElfSection read_header(const ImageFile& image, uint32_t index) {
  uint64_t at = image.shoff + uint64_t{elf_section_header_size} * index;
  // Field n is the n-th 32-bit word of the header. With shoff 0x100 and index 2 the header starts
  // at 0x150, so field 4, the contents' offset, is read at 0x160.
  auto f = [&](unsigned field) { return get32(image.bytes, at + 4 * field, image.order); };
  ElfSection s;
  s.index = index;
  s.name_offset = f(0);
  s.type = f(1);
  s.flags = f(2);
  s.addr = f(3);
  s.offset = f(4);
  s.size = f(5);
  s.link = f(6);
  s.info = f(7);
  s.addralign = f(8);
  s.entsize = f(9);
  return s;
}

}  // namespace

// The caller must make sure that o + 4 bytes exist. Each byte is widened before its shift, since
// 0x80 << 24 does not fit in an int.
uint32_t get32(std::span<const uint8_t> b, uint64_t o, ByteOrder order) {
  if (order == ByteOrder::big)
    return uint32_t{b[o]} << 24 | uint32_t{b[o + 1]} << 16 | uint32_t{b[o + 2]} << 8 | b[o + 3];
  return uint32_t{b[o + 3]} << 24 | uint32_t{b[o + 2]} << 16 | uint32_t{b[o + 1]} << 8 | b[o];
}

uint16_t get16(std::span<const uint8_t> b, uint64_t o, ByteOrder order) {
  if (order == ByteOrder::big) return static_cast<uint16_t>(b[o] << 8 | b[o + 1]);
  return static_cast<uint16_t>(b[o + 1] << 8 | b[o]);
}

void put32(std::span<uint8_t> b, uint64_t o, uint32_t v, ByteOrder order) {
  for (unsigned i = 0; i < 4; ++i) {
    // For 0x11223344 the first byte stored is 0x11 in big order (shift 24) and 0x44 in little
    // order (shift 0).
    unsigned shift = order == ByteOrder::big ? 24 - 8 * i : 8 * i;
    b[o + i] = static_cast<uint8_t>(v >> shift);
  }
}

void put16(std::span<uint8_t> b, uint64_t o, uint16_t v, ByteOrder order) {
  b[o + (order == ByteOrder::big ? 1 : 0)] = static_cast<uint8_t>(v);
  b[o + (order == ByteOrder::big ? 0 : 1)] = static_cast<uint8_t>(v >> 8);
}

const ElfSection* ImageFile::find_payload(std::string_view name) const {
  // Searching from the back makes the last header win among duplicates. The returned pointer
  // refers into sections, so it is valid only while that vector is unchanged.
  auto it = std::ranges::find_if(sections.rbegin(), sections.rend(),
                                 [&](const ElfSection& s) { return s.name_offset != 0 && s.name == name; });
  return it == sections.rend() ? nullptr : &*it;
}

std::span<const uint8_t> ImageFile::contents(const ElfSection& section) const {
  // parse_image does not range-check sections without a name, so the test is needed here too. The
  // 64-bit sum keeps offset 0xFFFFFFF0 plus size 0x20 from wrapping round to 0x10.
  if (!section.has_contents() || uint64_t{section.offset} + section.size > bytes.size()) return {};
  return std::span<const uint8_t>(bytes).subspan(section.offset, section.size);
}

ImageFile parse_image(std::string name, std::vector<uint8_t> bytes) {
  ImageFile image;
  image.name = std::move(name);
  image.bytes = std::move(bytes);
  // 52 bytes cover the identification bytes and the header fields read below at offsets 32, 48 and
  // 50.
  if (image.bytes.size() < elf_header_size)
    throw ImageError(fmt::format("{}: the ELF header needs 0x{:08x} bytes, the file has 0x{:08x}", image.name,
                                 elf_header_size, image.bytes.size()));
  image.ident_problem = ident_problem(image.bytes);
  if (!image.ident_problem.empty()) return image;  // the program stops with "Bad Image" on its own
  image.ident_ok = true;
  image.order = image.bytes[5] == 2 ? ByteOrder::big : ByteOrder::little;
  image.shoff = get32(image.bytes, 32, image.order);
  image.shnum = get16(image.bytes, 48, image.order);
  image.shstrndx = get16(image.bytes, 50, image.order);

  // With no headers the range is empty, yet shoff must still not lie past the file's end.
  require_inside(image, image.shoff, uint64_t{elf_section_header_size} * image.shnum,
                 fmt::format("section header table ({} headers)", image.shnum), false);
  if (image.shnum == 0) return image;
  // The program reads the string table's header even when it lies past the table's end.
  if (image.shstrndx >= image.shnum)
    require_inside(image, image.shoff + uint64_t{elf_section_header_size} * image.shstrndx,
                   elf_section_header_size, fmt::format("section header {} (section names)", image.shstrndx),
                   false);
  // The read is in bounds either way: an index inside the table is covered by the table check, and
  // one past it by the check just above.
  ElfSection strtab = read_header(image, image.shstrndx);
  require_inside(image, strtab.offset, strtab.size,
                 fmt::format("section header {} (section names): contents", image.shstrndx), true);
  auto names = std::span<const uint8_t>(image.bytes).subspan(strtab.offset, strtab.size);

  for (uint32_t i = 0; i < image.shnum; ++i) {
    ElfSection s = read_header(image, i);
    if (s.name_offset != 0) {
      // A name offset past the names skips the loop and ends in the same error as a name without a
      // terminator.
      size_t end = s.name_offset;
      while (end < names.size() && names[end] != 0) ++end;
      if (end >= names.size())
        throw ImageError(fmt::format(
            "{}: section header {}: name at 0x{:08x} has no NUL inside the section names (0x{:08x} bytes)",
            image.name, i, s.name_offset, names.size()));
      s.name.assign(names.begin() + s.name_offset, names.begin() + static_cast<std::ptrdiff_t>(end));
      if (s.has_contents())
        require_inside(image, s.offset, s.size, fmt::format("section header {} ({}): contents", i, s.name), true);
    }
    // Unnamed sections are kept as well, so a position in sections equals the header's index.
    image.sections.push_back(std::move(s));
  }
  return image;
}

ImageFile load_image(const std::filesystem::path& path) {
  std::vector<uint8_t> bytes;
  try {
    bytes = read_file(path);
  } catch (const std::runtime_error& e) {
    // Rethrown as ImageError so that callers have one type to catch for both reading and parsing
    // failures.
    throw ImageError(e.what());
  }
  return parse_image(path.string(), std::move(bytes));
}

void check_load_address(uint32_t addr, uint64_t size) {
  struct Window {
    uint64_t base, size;
    std::string_view what;
  };
  // The windows are tried in this order, so an image that overlaps several is reported for the
  // first. The masks round a register's address down to the start of its block.
  static constexpr std::array<Window, 9> windows{{
      {program_base, pool_base - program_base, "the program"},
      {pool_base, pool_size, "the memory pool"},
      {flash_base, sim::flash_size, "the flash"},
      {panel_base, panel_bank_size, "the front-panel registers"},
      {status_word_addr, 4, "the status word"},
      {uart_b_status & ~0xFFu, 0x100, "serial port B"},
      {uart_c_status & ~0xFFu, 0x100, "serial port C"},
      {gpio_ctrl_0 & ~0xFFu, 0x200, "the GPIO registers"},
      {timer_counter & ~0xFFFu, 0x200, "the system-control registers"},
  }};
  // The end is exclusive and held in 64 bits: 0x100 bytes at 0xFFFFFF00 end at exactly 0x100000000
  // and pass, one byte more throws.
  uint64_t end = uint64_t{addr} + size;
  if (end > 0x100000000ULL)
    throw ImageError(fmt::format("load address 0x{:08x}: the image (0x{:08x} bytes) runs past the end of the address space",
                                 addr, size));
  auto check = [&](const Window& w) {
    // Both ranges are half-open, so an image that ends where a window begins, or begins where one
    // ends, does not overlap it.
    if (addr < w.base + w.size && w.base < end)
      throw ImageError(fmt::format("load address 0x{:08x}: the image {} overlaps {} {}", addr,
                                   range_text(addr, end), w.what, range_text(w.base, w.base + w.size)));
  };
  for (const auto& w : windows) check(w);
}

}  // namespace flashup
