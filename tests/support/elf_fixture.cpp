/*
 * Builds ELF32 images in memory, and the section contents of a sample update to put in them.
 * build_elf appends contents, name table and header table in turn, noting where each landed, and
 * fills in the header fields last, because they hold those offsets. All fields go through one
 * Writer, which applies the chosen byte order; payload headers are big-endian whatever that order
 * is.
 */
#include "tests/support/elf_fixture.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

#include "tools/image/sample_image.h"

namespace fixture {

namespace {

constexpr uint32_t file_header_size = 52;
constexpr uint32_t section_header_size = 40;
constexpr uint32_t sht_progbits = 1;
constexpr uint32_t sht_strtab = 3;

// A growing byte buffer that is both appended to and patched at fixed offsets. The byte order
// affects put() only; appended data is copied as it is.
class Writer {
 public:
  explicit Writer(bool big_endian) : big_(big_endian) {}
  std::vector<uint8_t> bytes;

  void put(uint32_t at, uint32_t value, unsigned width) {
    if (bytes.size() < at + width) bytes.resize(at + width, 0);
    for (unsigned i = 0; i < width; ++i) {
      // With width 2, the value 0x1234 is stored as 12 34 in big-endian order and as 34 12
      // otherwise.
      unsigned shift = big_ ? 8 * (width - 1 - i) : 8 * i;
      bytes[at + i] = static_cast<uint8_t>(value >> shift);
    }
  }
  uint32_t append(std::span<const uint8_t> data, uint32_t align) {
    // Rounds the end of the buffer up to a multiple of align: after the 52-byte file header, an
    // alignment of 16 gives 64. An align of 0 would divide by zero, hence the check at the top of
    // build_elf.
    uint32_t at = (static_cast<uint32_t>(bytes.size()) + align - 1) / align * align;
    bytes.resize(at, 0);
    bytes.insert(bytes.end(), data.begin(), data.end());
    return at;
  }

 private:
  bool big_;
};

void put_be32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  for (unsigned i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

}  // namespace

ElfFile build_elf(const ElfSpec& layout) {
  if (layout.content_align == 0) throw std::invalid_argument("content_align must not be 0");
  Writer w(layout.big_endian);
  w.bytes.assign(layout.ident.begin(), layout.ident.end());
  if (!layout.keep_ident_data) w.bytes[5] = layout.big_endian ? 2 : 1;
  // Reserves the whole file header so that the first contents cannot land in it.
  w.bytes.resize(file_header_size, 0);

  ElfFile file;
  std::vector<uint8_t> names(1, 0);  // offset 0: the empty name
  std::vector<uint32_t> name_offsets;
  for (const auto& s : layout.sections) {
    file.offsets.push_back(w.append(s.contents, layout.content_align));
    if (s.name.empty()) {
      name_offsets.push_back(0);
    } else {
      name_offsets.push_back(static_cast<uint32_t>(names.size()));
      names.insert(names.end(), s.name.begin(), s.name.end());
      names.push_back(0);
    }
  }
  // The table's own name must go in before the table is appended, since its size and bytes are
  // fixed from then on.
  uint32_t strtab_name = static_cast<uint32_t>(names.size());
  const std::string strtab = ".shstrtab";
  names.insert(names.end(), strtab.begin(), strtab.end());
  names.push_back(0);
  file.strtab_offset = w.append(names, 1);
  file.strtab_size = static_cast<uint32_t>(names.size());

  // Two more than the sections given: the null header in front, which stays all zero, and the name
  // table's header at the end. Five sections make 7 headers, with the name table at index 6.
  uint32_t count = static_cast<uint32_t>(layout.sections.size()) + 2;
  uint32_t shoff = w.append(std::vector<uint8_t>(count * section_header_size, 0), 4);
  auto header = [&](uint32_t index, uint32_t name, uint32_t type, uint32_t addr, uint32_t offset, uint32_t size) {
    uint32_t at = shoff + index * section_header_size;
    w.put(at + 0, name, 4);
    w.put(at + 4, type, 4);
    w.put(at + 12, addr, 4);
    w.put(at + 16, offset, 4);
    w.put(at + 20, size, 4);
    w.put(at + 32, 1, 4);  // sh_addralign
  };
  for (uint32_t i = 0; i < layout.sections.size(); ++i) {
    const auto& s = layout.sections[i];
    // A size given in the layout changes the header only; the stored contents keep their real
    // length.
    header(i + 1, name_offsets[i], sht_progbits, s.load_addr, file.offsets[i],
           s.size.value_or(static_cast<uint32_t>(s.contents.size())));
  }
  header(count - 1, strtab_name, sht_strtab, 0, file.strtab_offset, static_cast<uint32_t>(names.size()));

  w.put(16, 1, 2);                     // e_type: relocatable
  w.put(18, 40, 2);                    // e_machine: ARM
  w.put(20, 1, 4);                     // e_version
  w.put(32, shoff, 4);                 // e_shoff
  w.put(40, file_header_size, 2);      // e_ehsize
  w.put(46, section_header_size, 2);   // e_shentsize
  // An override here leaves the header table and e_shstrndx at the real count, so a test can make
  // the header disagree with the file.
  w.put(48, layout.shnum.value_or(static_cast<uint16_t>(count)), 2);
  w.put(50, count - 1, 2);             // e_shstrndx
  file.bytes = std::move(w.bytes);
  return file;
}

std::vector<uint8_t> pattern(uint32_t size, uint32_t seed) { return flashup::sample_bytes(size, seed + 1); }

std::vector<uint8_t> with_header(std::span<const uint8_t> data) {
  std::vector<uint8_t> out(64, 0);
  put_be32(out, 0, 0x27051956u);  // the magic `image list` checks; the program reads only the checksum word
  put_be32(out, 12, static_cast<uint32_t>(data.size()));
  // The checksum covers the data alone, not the header; empty data gives 0.
  put_be32(out, 24, static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size()))));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::vector<ElfSection> update_sections(const UpdatePayload& payload) {
  std::vector<ElfSection> sections;
  // The size includes the 64-byte header: 0x400 means 0x3C0 bytes of pattern. Below 64 the header
  // is built whole over empty data, and the resize that follows cuts it to the size asked for.
  auto wrapped = [](uint32_t size, uint32_t seed) {
    return with_header(pattern(size < 64 ? 0 : size - 64, seed));
  };
  if (payload.boot) {
    auto bytes = wrapped(*payload.boot, 1);
    bytes.resize(*payload.boot);
    sections.push_back({".boot", bytes});
  }
  if (payload.fpga) {
    auto bytes = wrapped(*payload.fpga, 2);
    bytes.resize(*payload.fpga);
    sections.push_back({".fpga", bytes});
  }
  if (payload.uboot) sections.push_back({".uboot", pattern(*payload.uboot, 3), 0x00100000});
  if (payload.linux_) sections.push_back({".linux", pattern(*payload.linux_, 4), 0x00008000});
  if (payload.rom) sections.push_back({".rom", pattern(*payload.rom, 5), 0x00800000});
  if (payload.info) {
    std::vector<uint8_t> info(*payload.info, 0);
    const std::string text = "CODE OK";
    // The copy is limited to the section's size, so fewer than 7 bytes hold only the start of the
    // text; in a longer section the rest stays zero.
    std::copy_n(text.begin(), std::min<size_t>(text.size(), info.size()), info.begin());
    sections.push_back({".info", info});
  }
  return sections;
}

}  // namespace fixture
