/*
 * Lays out an ELF32 image around an existing program and writes it in either byte order.
 * build_image first checks the program, then fixes every offset, and only then allocates and fills
 * the output. The program's bytes keep their file offsets; behind them come the aligned payloads,
 * a new section-name table and a new section header table. build_image_file supplies the inputs
 * and writes the result once the whole image exists in memory.
 */
#include "tools/image_builder.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>

#include "sim/flash_chip.h"
#include "tools/legacy_header.h"
#include "tools/numbers.h"

namespace flashup {

namespace {

constexpr uint32_t sht_progbits = 1;
constexpr uint32_t symbol_size = 16;
constexpr uint32_t payload_addralign = 4;

// A value already aligned stays as it is: with alignment 0x8000, 0x8000 gives 0x8000 and 0x8001
// gives 0x10000.
uint64_t align_up(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// Copies one record from the input to the output, each multi-byte field turned to the output's byte order.
// layout lists the field widths (4, 2 or 1 bytes) in record order.
void convert_record(std::span<const uint8_t> from, std::span<uint8_t> to, uint64_t at,
                    std::initializer_list<unsigned> layout, ByteOrder in, ByteOrder out) {
  // The same offset serves both sides, since a record keeps its place in the file. Single bytes
  // have no order and are copied plainly.
  for (unsigned width : layout) {
    if (width == 4) put32(to, at, get32(from, at, in), out);
    if (width == 2) put16(to, at, get16(from, at, in), out);
    if (width == 1) to[at] = from[at];
    at += width;
  }
}

// The section-name string table: the names in first-use order, each once.
class NameTable {
 public:
  // Returns the name's offset in the table. The table starts with one NUL, so a first name ".text"
  // gets 1 and the next new name 1 + 5 + 1 = 7; adding ".text" again returns 1.
  uint32_t add(const std::string& name) {
    auto [it, added] = offsets_.try_emplace(name, static_cast<uint32_t>(bytes_.size()));
    if (added) {
      bytes_.insert(bytes_.end(), name.begin(), name.end());
      bytes_.push_back(0);
    }
    return it->second;
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  // The first NUL makes offset 0 the empty name, which unnamed sections use.
  std::vector<uint8_t> bytes_{0};
  std::map<std::string, uint32_t> offsets_;
};

struct ProgramHeaders {
  uint32_t offset = 0;
  uint16_t count = 0;
};

// Reads the table's place from the ELF header and makes sure that the table and each segment's
// file bytes lie inside the file. build_image copies by these values without testing them again.
ProgramHeaders program_headers(const ImageFile& program) {
  ProgramHeaders ph{get32(program.bytes, 28, program.order), get16(program.bytes, 44, program.order)};
  // Without program headers the offset and entry size are not used, so they are not checked.
  if (ph.count == 0) return ph;
  uint16_t entsize = get16(program.bytes, 42, program.order);
  if (entsize != elf_program_header_size)
    throw ImageError(fmt::format("{}: program headers of {} bytes, expected {}", program.name, entsize,
                                 elf_program_header_size));
  // Widened to 64 bits before multiplying, so a large offset cannot wrap to a small end. Three
  // headers at offset 52 end at 52 + 3 * 32 = 148.
  uint64_t end = ph.offset + uint64_t{elf_program_header_size} * ph.count;
  if (end > program.bytes.size())
    throw ImageError(fmt::format("{}: program header table 0x{:08x}..0x{:08x} lies outside the file (0x{:08x} bytes)",
                                 program.name, ph.offset, end, program.bytes.size()));
  for (uint32_t i = 0; i < ph.count; ++i) {
    uint64_t at = ph.offset + uint64_t{elf_program_header_size} * i;
    // File offset (at +4) plus size in the file (at +16). The size in memory plays no part, as
    // only file bytes are copied.
    uint64_t seg_end = uint64_t{get32(program.bytes, at + 4, program.order)} + get32(program.bytes, at + 16, program.order);
    if (seg_end > program.bytes.size())
      throw ImageError(fmt::format("{}: program header {}: segment ends at 0x{:08x}, outside the file (0x{:08x} bytes)",
                                   program.name, i, seg_end, program.bytes.size()));
  }
  return ph;
}

// A program section whose bytes are carried over (the old section names are replaced).
bool carried(const ImageFile& program, const ElfSection& s) {
  // The name table is left out here, but its header is still written and points to the new table.
  return s.type != 0 && s.has_contents() && s.index != program.shstrndx;
}

void check_program(const ImageFile& program) {
  if (!program.ident_ok)
    throw ImageError(fmt::format("{}: not an ELF32 program file: {}", program.name, program.ident_problem));
  // The name table's index must be a real section, because build_image reuses that header for the
  // new names.
  if (program.shnum == 0 || program.shstrndx >= program.shnum)
    throw ImageError(fmt::format("{}: has no section-name string table", program.name));
  for (const auto& s : program.sections) {
    // A payload is found by name, so a program section with the same name would make the lookup
    // ambiguous.
    if (std::ranges::find(payload_section_names, s.name) != payload_section_names.end())
      throw ImageError(fmt::format("{}: already has a section named {}", program.name, s.name));
    if (carried(program, s) && uint64_t{s.offset} + s.size > program.bytes.size())
      throw ImageError(fmt::format("{}: section header {}: contents lie outside the file", program.name, s.index));
    // build_image converts symbols in steps of 16 bytes. Another entry size, or a remainder, would
    // make it swap the wrong bytes or run past the section.
    if ((s.type == sht_symtab || s.type == sht_dynsym) && (s.entsize != symbol_size || s.size % symbol_size != 0))
      throw ImageError(fmt::format("{}: section header {} ({}): symbol entries of {} bytes, expected {}",
                                   program.name, s.index, s.name, s.entsize, symbol_size));
  }
}

}  // namespace

std::vector<uint8_t> default_info() {
  std::vector<uint8_t> info(16, 0);
  std::string_view text = "CODE OK";
  std::copy(text.begin(), text.end(), info.begin());
  return info;
}

std::vector<uint8_t> payload_contents(std::string_view name, std::vector<uint8_t> file) {
  // A file that already carries a valid header passes through unchanged, so it is not wrapped
  // twice. One whose header fails the check is treated as plain data and gets a new header in
  // front.
  if (name == ".boot" && !has_valid_legacy_header(file)) return wrap_in_legacy_header(file, "boot loader");
  if (name == ".fpga" && !has_valid_legacy_header(file)) return wrap_in_legacy_header(file, "FPGA image");
  return file;
}

std::vector<uint8_t> build_image(const ImageFile& program, std::span<const Payload> payloads, ByteOrder order) {
  // Both checks come before any offset is used: the copies below trust the program's headers.
  check_program(program);
  const ProgramHeaders ph = program_headers(program);
  const ByteOrder in = program.order;
  std::span<const uint8_t> src = program.bytes;

  // Everything of the program keeps its file offset, so its program headers stay right.
  uint64_t program_end = elf_header_size;
  // The program ends at the furthest byte of its header table, segments and carried sections, in
  // whatever order they lie. Anything less would let the first payload overwrite program bytes.
  if (ph.count) program_end = std::max<uint64_t>(program_end, ph.offset + uint64_t{elf_program_header_size} * ph.count);
  for (uint32_t i = 0; i < ph.count; ++i) {
    uint64_t at = ph.offset + uint64_t{elf_program_header_size} * i;
    program_end = std::max<uint64_t>(program_end, uint64_t{get32(src, at + 4, in)} + get32(src, at + 16, in));
  }
  for (const auto& s : program.sections)
    if (carried(program, s)) program_end = std::max<uint64_t>(program_end, uint64_t{s.offset} + s.size);

  NameTable names;
  std::vector<uint32_t> name_offsets;
  // Indexed by section number: the program's own sections first, then the payloads from
  // program.shnum on. put_header's callers rely on that order.
  for (const auto& s : program.sections) name_offsets.push_back(s.name_offset == 0 ? 0 : names.add(s.name));
  std::vector<uint64_t> payload_offsets;
  uint64_t end = program_end;
  for (const auto& p : payloads) {
    name_offsets.push_back(names.add(std::string(p.name)));
    // With the program ending at 0x12345, a 0x91E0-byte payload goes to 0x18000 and ends at
    // 0x211E0, so the next one starts at 0x28000.
    payload_offsets.push_back(align_up(end, payload_alignment));
    end = payload_offsets.back() + p.bytes.size();
  }
  const uint64_t names_offset = end;
  // The name table must be complete by now, since its length fixes where the header table starts.
  const uint64_t table_offset = align_up(names_offset + names.bytes().size(), 4);
  // The new headers are appended, so the program's sections keep their numbers, and links and
  // symbols that refer to them stay right.
  const uint64_t shnum = program.shnum + payloads.size();
  const uint64_t total = table_offset + elf_section_header_size * shnum;
  // Tested before the allocation. The casts to 32 and 16 bits further down lose nothing because of
  // it.
  if (total > 0xFFFFFFFFULL || shnum > 0xFFFF)
    throw ImageError(fmt::format("the image would take 0x{:x} bytes in {} sections, more than ELF32 holds", total, shnum));

  // Filled with zeros, so the gaps left by alignment hold zeros.
  std::vector<uint8_t> out(total, 0);
  auto copy = [&](uint64_t from, uint64_t len, uint64_t to) {
    std::copy_n(src.begin() + static_cast<std::ptrdiff_t>(from), len, out.begin() + static_cast<std::ptrdiff_t>(to));
  };

  // Segment and section bytes first: a segment may cover the headers, which are written over them below.
  for (uint32_t i = 0; i < ph.count; ++i) {
    uint64_t at = ph.offset + uint64_t{elf_program_header_size} * i;
    copy(get32(src, at + 4, in), get32(src, at + 16, in), get32(src, at + 4, in));
  }
  for (const auto& s : program.sections) {
    if (!carried(program, s)) continue;
    copy(s.offset, s.size, s.offset);
    // The raw copy above is overwritten entry by entry from src. The layout is one 16-byte symbol:
    // name, value, size, two single bytes and the section number. Contents of other section types
    // keep their bytes as they are.
    if (s.type == sht_symtab || s.type == sht_dynsym)
      for (uint64_t at = s.offset; at < uint64_t{s.offset} + s.size; at += symbol_size)
        convert_record(src, out, at, {4, 4, 4, 1, 1, 2}, in, order);
  }
  // ELF header: identification as it is but for the byte order, then every field in the output order.
  copy(0, 16, 0);
  // The identification's data byte must match the order used for all later fields, or a reader
  // would misread the whole file.
  out[5] = order == ByteOrder::big ? 2 : 1;
  // Carries over all 13 fields after the identification; the lines below then replace those that
  // the new layout changes. The name table's section number is not among them, because that
  // section keeps its place.
  convert_record(src, out, 16, {2, 2, 4, 4, 4, 4, 4, 2, 2, 2, 2, 2, 2}, in, order);
  put32(out, 32, static_cast<uint32_t>(table_offset), order);
  put16(out, 40, elf_header_size, order);
  put16(out, 46, elf_section_header_size, order);
  put16(out, 48, static_cast<uint16_t>(shnum), order);

  // Comes after the segment copies, since a segment that covers this table would put the
  // unconverted headers back.
  for (uint32_t i = 0; i < ph.count; ++i)
    convert_record(src, out, ph.offset + uint64_t{elf_program_header_size} * i, {4, 4, 4, 4, 4, 4, 4, 4}, in, order);
  for (size_t k = 0; k < payloads.size(); ++k)
    std::copy(payloads[k].bytes.begin(), payloads[k].bytes.end(),
              out.begin() + static_cast<std::ptrdiff_t>(payload_offsets[k]));
  std::copy(names.bytes().begin(), names.bytes().end(), out.begin() + static_cast<std::ptrdiff_t>(names_offset));

  // Writes ten 32-bit values, one 40-byte header, in the order of the ELF32 section header.
  auto put_header = [&](uint64_t index, std::initializer_list<uint32_t> fields) {
    uint64_t at = table_offset + elf_section_header_size * index;
    for (uint32_t value : fields) {
      put32(out, at, value, order);
      at += 4;
    }
  };
  for (const auto& s : program.sections) {
    // This section alone gets a new offset and size; the others keep the program's values, as
    // their bytes have not moved.
    bool is_names = s.index == program.shstrndx;
    put_header(s.index, {name_offsets[s.index], s.type, s.flags, s.addr,
                         is_names ? static_cast<uint32_t>(names_offset) : s.offset,
                         is_names ? static_cast<uint32_t>(names.bytes().size()) : s.size, s.link, s.info,
                         s.addralign, s.entsize});
  }
  for (size_t k = 0; k < payloads.size(); ++k)
    put_header(program.shnum + k, {name_offsets[program.shnum + k], sht_progbits, 0, 0,
                                   static_cast<uint32_t>(payload_offsets[k]),
                                   static_cast<uint32_t>(payloads[k].bytes.size()), 0, 0, payload_addralign, 0});
  return out;
}

void build_image_file(const BuildOptions& options) {
  // Passes the flash size as the limit for a payload file and turns a read failure into
  // ImageError, the one type this function's callers need to catch.
  auto read = [](const std::filesystem::path& path) {
    try {
      return read_file(path, sim::flash_size, "the 4 MiB flash");
    } catch (const std::runtime_error& e) {
      throw ImageError(e.what());
    }
  };
  ImageFile program = load_image(options.program);
  // The order must match the first five payload_section_names, as the loop below pairs files and
  // names by index.
  const std::array<const std::filesystem::path*, 5> files{&options.boot, &options.fpga, &options.uboot,
                                                          &options.linux_image, &options.rom};
  std::vector<Payload> payloads;
  for (size_t k = 0; k < files.size(); ++k)
    payloads.push_back({payload_section_names[k], payload_contents(payload_section_names[k], read(*files[k]))});
  // The sixth section is the only optional one. It goes in as read, without passing through
  // payload_contents.
  payloads.push_back({payload_section_names[5], options.info ? read(*options.info) : default_info()});
  std::vector<uint8_t> image = build_image(program, payloads, options.order.value_or(program.order));
  try {
    write_file_atomically(options.output, image);
  } catch (const std::runtime_error& e) {
    throw ImageError(e.what());
  }
}

}  // namespace flashup
