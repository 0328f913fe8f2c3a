/*
 * Adds the payloads of an update to an ELF32 program as extra sections and writes the result as a
 * new image, in the program's byte order or the other one. build_image_file reads the inputs, has
 * boot and FPGA data wrapped where they lack a valid header, checks the sizes against the flash
 * areas and only then stages the output. build_image works in memory: the program's bytes keep
 * their offsets, followed by the payloads, a new section-name table and a new section header
 * table. The offsets are settled before the output is allocated, and raw bytes are copied before
 * the headers and converted records that go over them.
 */
#include "tools/image/image_builder.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>

#include "image/code_area.h"
#include "host/output_files.h"
#include "sim/nor/nor_flash.h"
#include "host/printable.h"
#include "tools/image/image_check.h"
#include "tools/image/legacy_header.h"
#include "host/numbers.h"

namespace flashup {

namespace {

constexpr uint32_t sht_progbits = 1;
constexpr uint32_t sht_arm_attributes = 0x70000003;
// The alignment stated in the payloads' section headers; their place in the file follows
// payload_alignment instead.
constexpr uint32_t payload_addralign = 4;

// Works for an alignment that is not a power of two, but not for 0. A multiple stays as it is:
// with 4, 12 stays 12 and 13 becomes 16.
uint64_t align_up(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// Copies one record from the input to the output, each multi-byte field turned to the output's byte order.
// layout lists the field widths (4, 2 or 1 bytes) in record order.
void convert_record(std::span<const uint8_t> from, std::span<uint8_t> to, uint64_t at,
                    std::initializer_list<unsigned> layout, ByteOrder in, ByteOrder out) {
  // Reads and writes at the same offset in both buffers. Since it reads from the input and not
  // from the output, converting a record twice gives the same result.
  for (unsigned width : layout) {
    if (width == 4) put32(to, at, get32(from, at, in), out);
    if (width == 2) put16(to, at, get16(from, at, in), out);
    if (width == 1) to[at] = from[at];
    at += width;
  }
}

// Turns the length fields of a build attributes section to the output's byte order, in place: after the
// format version 'A', subsections of a 4-byte length, a vendor name and sub-subsections, each a ULEB128 tag
// and a 4-byte size; everything else in it is bytes, ULEB128 numbers and strings. Throws ImageError naming the
// section when its lengths do not add up.
void convert_attributes(std::span<const uint8_t> from, std::span<uint8_t> to, const ImageFile& program,
                        const ElfSection& s, ByteOrder out) {
  const uint64_t begin = s.offset, end = uint64_t{s.offset} + s.size;
  auto broken = [&](uint64_t at, std::string_view what) {
    return ImageError(fmt::format("{}: section header {} ({}): build attributes at 0x{:08x}: {}; they cannot be "
                                  "turned to the other byte order", program.name, s.index, sim::printable(s.name),
                                  at, what));
  };
  // An empty section has no version byte, and its offset may lie at the very end of the file.
  if (s.size == 0) return;
  if (from[begin] != 'A') throw broken(begin, "not format version 'A'");
  for (uint64_t sub = begin + 1; sub < end;) {
    if (end - sub < 4) throw broken(sub, "a subsection length cut short");
    uint32_t length = get32(from, sub, program.order);
    // The length counts its own 4 bytes and may reach at most to the end of the section. This
    // keeps the vendor name and the next subsection inside it.
    if (length < 4 || length > end - sub) throw broken(sub, fmt::format("subsection length 0x{:x}", length));
    // Only the length fields are written; the bytes around them must already have been copied to
    // the output.
    put32(to, sub, length, out);
    const uint64_t sub_end = sub + length;
    uint64_t at = sub + 4;
    while (at < sub_end && from[at] != 0) ++at;  // the vendor name
    if (at == sub_end) throw broken(sub, "a vendor name without its NUL");
    // Steps over the NUL to the first tag.
    for (++at; at < sub_end;) {
      uint64_t size_at = at;
      while (size_at < sub_end && (from[size_at] & 0x80)) ++size_at;  // the ULEB128 tag
      // The loop stops at the tag's last byte, the one with the top bit clear; the size follows
      // it. If the tag runs to the end of the subsection, the next check catches it.
      ++size_at;
      if (size_at + 4 > sub_end) throw broken(at, "a tag without its size");
      uint32_t size = get32(from, size_at, program.order);
      // The size counts from the first byte of the tag, so after a one-byte tag it is at least 1 +
      // 4 = 5. The lower limit also makes sure that the loop moves on.
      if (size < size_at + 4 - at || size > sub_end - at) throw broken(at, fmt::format("attribute size 0x{:x}", size));
      put32(to, size_at, size, out);
      at += size;
    }
    sub = sub_end;
  }
}

// The section-name string table: the names in first-use order, each once.
class NameTable {
 public:
  // Returns the offset of the name, which is the table's length before the name is appended. With
  // ".text" first, it gets 1 and the next new name gets 1 + 5 + 1 = 7; a repeated name gets its
  // first offset again.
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
  // Starts with one NUL, so offset 0 is the empty name, as ELF wants it.
  std::vector<uint8_t> bytes_{0};
  std::map<std::string, uint32_t> offsets_;
};

// A program section whose bytes are carried over (the old section names are replaced).
bool carried(const ImageFile& program, const ElfSection& s) {
  // The bounds check, the end of the program and the copying all use this test, so that what is
  // copied has been checked and lies before the payloads.
  return s.type != 0 && s.has_contents() && s.index != program.shstrndx;
}

// The identification comes first, as the other fields mean something only in an ELF32 file.
// Payload names must be new, or the image would have two sections of one name. Offset and size are
// added in 64 bits, since a 32-bit sum could wrap and pass the check.
void check_program(const ImageFile& program) {
  if (!program.ident_ok)
    throw ImageError(fmt::format("{}: not an ELF32 program file: {}", program.name, program.ident_problem));
  if (program.shnum == 0 || program.shstrndx >= program.shnum)
    throw ImageError(fmt::format("{}: has no section-name string table", program.name));
  for (const auto& s : program.sections) {
    if (std::ranges::find(payload_section_names, s.name) != payload_section_names.end())
      throw ImageError(fmt::format("{}: already has a section named {}", program.name, s.name));
    if (carried(program, s) && uint64_t{s.offset} + s.size > program.bytes.size())
      throw ImageError(fmt::format("{}: section header {}: contents lie outside the file", program.name, s.index));
  }
}

}  // namespace

// The text fills 7 of the 16 bytes; the other 9 stay zero.
std::vector<uint8_t> default_info() {
  std::vector<uint8_t> info(16, 0);
  std::string_view text = "CODE OK";
  std::copy(text.begin(), text.end(), info.begin());
  return info;
}

// A file that already has a valid header passes unchanged, so it does not get a second one.
// check_payload_limits counts on the header when it takes its size off the boot payload.
std::vector<uint8_t> payload_contents(std::string_view name, std::vector<uint8_t> file) {
  if (name == ".boot" && !has_valid_legacy_header(file)) return wrap_in_legacy_header(file, "boot loader");
  if (name == ".fpga" && !has_valid_legacy_header(file)) return wrap_in_legacy_header(file, "FPGA image");
  return file;
}

std::vector<uint8_t> build_image(const ImageFile& program, std::span<const Payload> payloads, ByteOrder order) {
  check_program(program);
  const ByteOrder in = program.order;
  std::span<const uint8_t> src = program.bytes;

  // Everything of the program keeps its file offset, so its program headers stay right.
  uint64_t program_end = elf_header_size;
  if (program.phnum)
    program_end = std::max<uint64_t>(program_end, program.phoff + uint64_t{elf_program_header_size} * program.phnum);
  for (const auto& p : program.segments) program_end = std::max<uint64_t>(program_end, uint64_t{p.offset} + p.filesz);
  // The old name table and the old section header table do not count here, so payloads may take
  // their place; both are written anew after them.
  for (const auto& s : program.sections)
    if (carried(program, s)) program_end = std::max<uint64_t>(program_end, uint64_t{s.offset} + s.size);

  NameTable names;
  std::vector<uint32_t> name_offsets;
  // Filled in the order of program.sections but read below by section index, so the sections must
  // be in index order, one for each header. The payloads' entries follow from program.shnum on.
  for (const auto& s : program.sections) name_offsets.push_back(s.name_offset == 0 ? 0 : names.add(s.name));
  std::vector<uint64_t> payload_offsets;
  uint64_t end = program_end;
  for (const auto& p : payloads) {
    name_offsets.push_back(names.add(std::string(p.name)));
    payload_offsets.push_back(align_up(end, payload_alignment));
    end = payload_offsets.back() + p.bytes.size();
  }
  const uint64_t names_offset = end;
  const uint64_t table_offset = align_up(names_offset + names.bytes().size(), 4);
  const uint64_t shnum = program.shnum + payloads.size();
  const uint64_t total = table_offset + elf_section_header_size * shnum;
  // Computed in 64 bits and checked before the allocation and the casts below: ELF32 has 32-bit
  // file offsets and a 16-bit section count.
  if (total > 0xFFFFFFFFULL || shnum > 0xFFFF)
    throw ImageError(
        fmt::format("the image would take 0x{:x} bytes in {} sections, more than ELF32 holds", total, shnum));

  // The zero fill is what the alignment gaps between the parts contain.
  std::vector<uint8_t> out(total, 0);
  auto copy = [&](uint64_t from, uint64_t len, uint64_t to) {
    std::copy_n(src.begin() + static_cast<std::ptrdiff_t>(from), len, out.begin() + static_cast<std::ptrdiff_t>(to));
  };

  // Segment and section bytes first: a segment may cover the headers, which are written over them below.
  for (const auto& p : program.segments) copy(p.offset, p.filesz, p.offset);
  for (const auto& s : program.sections) {
    if (!carried(program, s)) continue;
    copy(s.offset, s.size, s.offset);
    // The widths add up to 16, the size of an ELF32 symbol. With equal byte orders this writes the
    // same bytes again.
    if (s.type == sht_symtab || s.type == sht_dynsym)
      for (uint64_t at = s.offset; at < uint64_t{s.offset} + s.size; at += sim::elf_symbol_size)
        convert_record(src, out, at, {4, 4, 4, 1, 1, 2}, in, order);
    // Skipped for equal byte orders, so build attributes with broken lengths stop the build only
    // when they have to be turned.
    if (s.type == sht_arm_attributes && order != in) convert_attributes(src, out, program, s, order);
  }
  // ELF header: identification as it is but for the byte order, then every field in the output order.
  copy(0, 16, 0);
  // Byte 5 of the identification states the byte order of the file: 1 is little-endian, 2 is
  // big-endian.
  out[5] = order == ByteOrder::big ? 2 : 1;
  convert_record(src, out, 16, {2, 2, 4, 4, 4, 4, 4, 2, 2, 2, 2, 2, 2}, in, order);
  // These fields replace values the conversion has just written, so they must come after it. The
  // program header offset and the index of the name table stay, because neither of them moves.
  put32(out, 32, static_cast<uint32_t>(table_offset), order);
  put16(out, 40, elf_header_size, order);
  put16(out, 46, elf_section_header_size, order);
  put16(out, 48, static_cast<uint16_t>(shnum), order);

  for (const auto& p : program.segments)
    convert_record(src, out, program.phoff + uint64_t{elf_program_header_size} * p.index, {4, 4, 4, 4, 4, 4, 4, 4}, in,
                   order);
  for (size_t k = 0; k < payloads.size(); ++k)
    std::copy(payloads[k].bytes.begin(), payloads[k].bytes.end(),
              out.begin() + static_cast<std::ptrdiff_t>(payload_offsets[k]));
  std::copy(names.bytes().begin(), names.bytes().end(), out.begin() + static_cast<std::ptrdiff_t>(names_offset));

  // Writes one section header of ten 4-byte fields, 40 bytes, at its index in the new table.
  auto put_header = [&](uint64_t index, std::initializer_list<uint32_t> fields) {
    uint64_t at = table_offset + elf_section_header_size * index;
    for (uint32_t value : fields) {
      put32(out, at, value, order);
      at += 4;
    }
  };
  // Sections keep their index, so links between them still hold. Only the name table gets a new
  // place and size.
  for (const auto& s : program.sections) {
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

void check_payload_limits(std::span<const Payload> payloads) {
  auto named = [](const Payload& p) {
    return p.source.empty() ? std::string(p.name) : fmt::format("{} ({})", p.source, p.name);
  };
  uint64_t code_end = code_stream_start;
  std::string code_parts;
  for (const Payload& p : payloads) {
    uint64_t size = p.bytes.size();
    if (p.name == ".boot") {
      // The boot area is measured without the header, and a payload shorter than a header counts
      // as no data.
      uint64_t data = size < legacy_header_size ? 0 : size - legacy_header_size;
      // An odd length is rounded up to the next even one before the comparison: 5 bytes count as
      // 6.
      uint64_t even = data + (data & 1);
      if (even > boot_area_size)
        throw ImageError(fmt::format("{}: boot data of 0x{:08x} bytes (0x{:08x} written), more than the 0x{:08x}-byte "
                                     "boot area", named(p), data, even, boot_area_size));
    } else if (p.name == ".fpga") {
      // Unlike the boot data, the FPGA image is measured with its header.
      if (size > fpga_area_size)
        throw ImageError(fmt::format("{}: 0x{:08x} bytes with its header, more than the 0x{:08x}-byte FPGA sector",
                                     named(p), size, fpga_area_size));
    } else {
      // Each part is padded on its own before it is added, so the sum can exceed the padded sum of
      // the sizes. An end exactly at the flash size is accepted.
      code_end += align_up(size, code_pad_unit);
      code_parts +=
          fmt::format("{}{} 0x{:08x}", code_parts.empty() ? "" : ", ", named(p), align_up(size, code_pad_unit));
    }
  }
  if (code_end > flash_size)
    throw ImageError(fmt::format("the code area would end at 0x{:08x}, past the end of the 0x{:08x}-byte flash: {} "
                                 "bytes", code_end, flash_size, code_parts));
}

void build_image_file(const BuildOptions& options) {
  auto read = [](const std::filesystem::path& path) {
    try {
      return read_file(path, sim::flash_size, "the 4 MiB flash");
    } catch (const std::runtime_error& e) {
      throw ImageError(e.what());
    }
  };
  Outputs outputs;  // from here a signal ends the command with no file changed
  ImageFile program = load_image(options.program);
  // The order must be that of the first five payload_section_names, as the loop pairs them by
  // index.
  const std::array<const std::filesystem::path*, 5> files{&options.boot, &options.fpga, &options.uboot,
                                                          &options.linux_image, &options.rom};
  std::vector<Payload> payloads;
  for (size_t k = 0; k < files.size(); ++k)
    payloads.push_back({payload_section_names[k], payload_contents(payload_section_names[k], read(*files[k])),
                        files[k]->string()});
  // The info is the one optional input. Its default has an empty source, so a message about it
  // shows the section name alone.
  payloads.push_back({payload_section_names[5], options.info ? read(*options.info) : default_info(),
                      options.info ? options.info->string() : std::string()});
  // Runs before the image is built and staged, so a payload that is too large leaves the output
  // file as it was.
  check_payload_limits(payloads);
  std::vector<uint8_t> image = build_image(program, payloads, options.order.value_or(program.order));
  try {
    outputs.stage(options.output, image);
    outputs.commit();
  } catch (const std::runtime_error& e) {
    throw ImageError(e.what());
  }
}

}  // namespace flashup
