/*
 * Turns the bytes of an ELF32 file into an ElfFile, going from the identification bytes to the
 * file header, then the sections, the segments and the symbols. The order matters: byte 5 settles
 * the byte order of all later fields, and the symbol tables are found through the sections read
 * before them. File offsets and sizes are added in 64 bits, so a sum of two 32-bit fields cannot
 * wrap to a small value and pass a bounds check. The get and put helpers check no bounds; their
 * callers must establish the range first.
 */
#include "host/elf_file.h"

#include <fmt/format.h>

#include <array>

#include "host/printable.h"

namespace sim {

namespace {

constexpr std::array<uint8_t, 4> elf_magic{0x7F, 'E', 'L', 'F'};

// Why the identification bytes are not those of a 32-bit ELF file of a known byte order, or empty.
std::string ident_problem(std::span<const uint8_t> b) {
  // Indexes up to b[6] without a length check; read_elf has already insisted on a whole file
  // header.
  for (size_t i = 0; i < elf_magic.size(); ++i)
    if (b[i] != elf_magic[i]) return "the file does not start with the ELF magic";
  if (b[4] != 1) return fmt::format("EI_CLASS is {}, not 1 (32-bit)", b[4]);
  if (b[6] != 1) return fmt::format("EI_VERSION is {}, not 1", b[6]);
  if (b[5] != 1 && b[5] != 2) return fmt::format("EI_DATA is {}, neither 1 (little-endian) nor 2 (big-endian)", b[5]);
  return {};
}

std::string range_text(uint64_t begin, uint64_t end) { return fmt::format("0x{:08x}..0x{:08x}", begin, end); }

// Throws unless [begin, begin + len) lies inside the file; what names it, plural when it is "contents".
void require_inside(uint64_t file_size, uint64_t begin, uint64_t len, std::string_view what, bool plural) {
  // The end is exclusive, so a range that ends exactly with the file fits. In a file of 100 bytes
  // an empty range at 100 passes and one at 101 is refused.
  if (begin + len <= file_size) return;
  throw ElfError(fmt::format("{} {} {} outside the file (0x{:08x} bytes)", what, range_text(begin, begin + len),
                             plural ? "lie" : "lies", file_size));
}

// "section header 3" or "section header 3 (.text)"; the name escaped.
std::string header_text(const ElfSection& s) {
  if (s.name.empty()) return fmt::format("section header {}", s.index);
  return fmt::format("section header {} ({})", s.index, printable(s.name));
}

// The ten words follow the order of ElfSection's members after name, so reordering those members
// would mix up the fields. With shoff 0x100, index 3 starts at 0x100 + 3 * 40 = 0x178. The name
// stays empty for read_sections to fill in, and the caller must have checked that the header lies
// inside the file.
ElfSection read_section_header(std::span<const uint8_t> bytes, const ElfFile& elf, uint32_t index) {
  uint64_t at = elf.shoff + uint64_t{elf_section_header_size} * index;
  auto f = [&](unsigned field) { return get32(bytes, at + 4 * field, elf.order); };
  return {index, {}, f(0), f(1), f(2), f(3), f(4), f(5), f(6), f(7), f(8), f(9)};
}

// The NUL-terminated name at offset in names; what_at says whose name it is, for the message.
std::string read_name(std::span<const uint8_t> names, uint32_t offset, std::string_view what_at,
                      std::string_view table) {
  size_t end = offset;
  while (end < names.size() && names[end] != 0) ++end;
  // Catches both a name that runs off the table and an offset that starts past it: with 10 bytes
  // of names, offset 12 skips the loop and is refused here.
  if (end >= names.size())
    throw ElfError(fmt::format("{}: name at 0x{:08x} has no NUL inside {} (0x{:08x} bytes)", what_at, offset, table,
                               names.size()));
  return {names.begin() + offset, names.begin() + static_cast<std::ptrdiff_t>(end)};
}

void read_sections(std::span<const uint8_t> bytes, ElfFile& elf) {
  require_inside(bytes.size(), elf.shoff, uint64_t{elf_section_header_size} * elf.shnum,
                 fmt::format("section header table ({} headers)", elf.shnum), false);
  // The program reads the name table's header even when it lies past the table's end, and with no headers.
  if (elf.shstrndx >= elf.shnum)
    require_inside(bytes.size(), elf.shoff + uint64_t{elf_section_header_size} * elf.shstrndx,
                   elf_section_header_size, fmt::format("section header {} (section names)", elf.shstrndx), false);
  if (elf.shnum == 0) return;
  // This header is known to be inside the file: it is covered by the table check when shstrndx is
  // below shnum, and by the separate check otherwise.
  ElfSection strtab = read_section_header(bytes, elf, elf.shstrndx);
  require_inside(bytes.size(), strtab.offset, strtab.size,
                 fmt::format("section header {} (section names): contents", elf.shstrndx), true);
  auto names = bytes.subspan(strtab.offset, strtab.size);

  for (uint32_t i = 0; i < elf.shnum; ++i) {
    ElfSection s = read_section_header(bytes, elf, i);
    // A section without a name is stored with its contents unchecked, so it may claim bytes
    // outside the file. Code that uses those bytes has to check again, as read_symbols and
    // section_contents do.
    if (s.name_offset != 0) {
      s.name = read_name(names, s.name_offset, fmt::format("section header {}", i), "the section names");
      if (s.has_contents()) require_contents_inside(bytes.size(), s);
    }
    elf.sections.push_back(std::move(s));
  }
}

void read_segments(std::span<const uint8_t> bytes, ElfFile& elf) {
  // Comes before the entry size test, so a file with no program headers may hold any value there.
  if (elf.phnum == 0) return;
  uint16_t entsize = get16(bytes, 42, elf.order);
  if (entsize != elf_program_header_size)
    throw ElfError(fmt::format("program headers of {} bytes, expected {}", entsize, elf_program_header_size));
  require_inside(bytes.size(), elf.phoff, uint64_t{elf_program_header_size} * elf.phnum,
                 fmt::format("program header table ({} headers)", elf.phnum), false);
  for (uint32_t i = 0; i < elf.phnum; ++i) {
    uint64_t at = elf.phoff + uint64_t{elf_program_header_size} * i;
    auto f = [&](unsigned field) { return get32(bytes, at + 4 * field, elf.order); };
    ElfSegment p{i, f(0), f(1), f(2), f(3), f(4), f(5), f(6), f(7)};
    // Applies to segments of every type, while the size comparison below concerns only loadable
    // ones. There memsz may exceed filesz, the rest being memory without file bytes, but not the
    // reverse.
    require_inside(bytes.size(), p.offset, p.filesz, fmt::format("program header {}: contents", i), true);
    if (p.type == pt_load && p.filesz > p.memsz)
      throw ElfError(fmt::format("program header {}: 0x{:08x} file bytes, more than its 0x{:08x} memory bytes", i,
                                 p.filesz, p.memsz));
    elf.segments.push_back(p);
  }
}

void read_symbols(std::span<const uint8_t> bytes, ElfFile& elf) {
  for (const ElfSection& table : elf.sections) {
    if (table.type != sht_symtab && table.type != sht_dynsym) continue;
    std::string what = header_text(table);
    // A size that is a multiple of 16 makes the loop below end on a whole entry: 48 bytes give
    // three symbols, 40 bytes are refused.
    if (table.entsize != elf_symbol_size || table.size % elf_symbol_size != 0)
      throw ElfError(fmt::format("{}: 0x{:08x} bytes of symbol entries of {} bytes, expected {}", what, table.size,
                                 table.entsize, elf_symbol_size));
    // Needed although read_sections checks contents, because it skips sections without a name. The
    // same holds for the string table below.
    require_contents_inside(bytes.size(), table);
    if (table.link >= elf.sections.size())
      throw ElfError(fmt::format("{}: symbol names in section header {}, which does not exist", what, table.link));
    const ElfSection& strtab = elf.sections[table.link];
    require_contents_inside(bytes.size(), strtab);
    // Empty for a string table of type SHT_NOBITS, so read_name then refuses any symbol with a
    // nonzero name offset.
    auto names = section_contents(bytes, strtab);
    for (uint64_t at = table.offset; at < uint64_t{table.offset} + table.size; at += elf_symbol_size) {
      ElfSymbol sym;
      uint32_t name = get32(bytes, at, elf.order);
      if (name != 0)
        sym.name = read_name(names, name, fmt::format("{}, symbol {}", what, (at - table.offset) / elf_symbol_size),
                             "its string table");
      sym.value = get32(bytes, at + 4, elf.order);
      sym.size = get32(bytes, at + 8, elf.order);
      sym.info = bytes[at + 12];
      sym.other = bytes[at + 13];
      sym.shndx = get16(bytes, at + 14, elf.order);
      elf.symbols.push_back(std::move(sym));
    }
  }
}

}  // namespace

// Needs four bytes from o on. The bytes 12 34 56 78 give 0x12345678 in big-endian order and
// 0x78563412 in little-endian order. Each byte is widened to unsigned before its shift, since a
// byte of 0x80 or more moved up by 24 would reach the sign bit of an int.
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
    // For i = 0 to 3 the shift runs 24, 16, 8, 0 in big-endian order and 0, 8, 16, 24 in
    // little-endian order; the cast keeps the low 8 bits.
    unsigned shift = order == ByteOrder::big ? 24 - 8 * i : 8 * i;
    b[o + i] = static_cast<uint8_t>(v >> shift);
  }
}

void put16(std::span<uint8_t> b, uint64_t o, uint16_t v, ByteOrder order) {
  // The low byte goes last in big-endian order: 0x1234 is stored as 12 34, and as 34 12 in
  // little-endian order.
  b[o + (order == ByteOrder::big ? 1 : 0)] = static_cast<uint8_t>(v);
  b[o + (order == ByteOrder::big ? 0 : 1)] = static_cast<uint8_t>(v >> 8);
}

// Searches in file order, so a duplicate name gives its earliest symbol. A symbol whose value is 0
// is still found, which differs from nothing being returned.
std::optional<uint32_t> ElfFile::symbol_value(std::string_view name) const {
  for (const ElfSymbol& s : symbols)
    if (s.name == name) return s.value;
  return std::nullopt;
}

ElfFile read_elf(std::span<const uint8_t> bytes) {
  if (bytes.size() < elf_header_size)
    throw ElfError(fmt::format("the ELF header needs 0x{:08x} bytes, the file has 0x{:08x}", elf_header_size,
                               bytes.size()));
  ElfFile elf;
  elf.ident_problem = ident_problem(bytes);
  // Wrong identification bytes do not throw, unlike a file that is too short: the caller gets
  // ident_ok false, the reason, and no headers. Callers must look at ident_ok before using the
  // rest.
  if (!elf.ident_problem.empty()) return elf;
  elf.ident_ok = true;
  elf.order = bytes[5] == 2 ? ByteOrder::big : ByteOrder::little;
  elf.entry = get32(bytes, 24, elf.order);
  elf.phoff = get32(bytes, 28, elf.order);
  elf.shoff = get32(bytes, 32, elf.order);
  elf.phnum = get16(bytes, 44, elf.order);
  elf.shnum = get16(bytes, 48, elf.order);
  elf.shstrndx = get16(bytes, 50, elf.order);
  read_sections(bytes, elf);
  read_segments(bytes, elf);
  read_symbols(bytes, elf);
  return elf;
}

// Makes no exception for SHT_NOBITS, so a caller that wants one tests has_contents first, as
// read_sections does.
void require_contents_inside(uint64_t file_size, const ElfSection& section) {
  require_inside(file_size, section.offset, section.size, header_text(section) + ": contents", true);
}

std::span<const uint8_t> section_contents(std::span<const uint8_t> bytes, const ElfSection& section) {
  // An empty result can mean SHT_NOBITS, a size of 0 or a range outside the file. The range is
  // tested because subspan past the end is undefined behaviour.
  if (!section.has_contents() || uint64_t{section.offset} + section.size > bytes.size()) return {};
  return bytes.subspan(section.offset, section.size);
}

std::span<const uint8_t> segment_contents(std::span<const uint8_t> bytes, const ElfSegment& segment) {
  // Segments from read_elf already passed this test on the same bytes; it matters when a shorter
  // span is given.
  if (uint64_t{segment.offset} + segment.filesz > bytes.size()) return {};
  return bytes.subspan(segment.offset, segment.filesz);
}

}  // namespace sim
