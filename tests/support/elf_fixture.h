// Builds ELF32 update images in memory for tests: either byte order, any sections, broken headers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace fixture {

struct ElfSection {
  std::string name;                     // empty: the header gets sh_name 0
  std::vector<uint8_t> contents;        // stored in the file
  uint32_t load_addr = 0;               // sh_addr
  std::optional<uint32_t> size = {};    // sh_size when it should differ from the contents' length
};

struct ElfSpec {
  std::vector<ElfSection> sections;     // headers 1, 2, ... in this order; header 0 is the null header
  bool big_endian = false;              // byte order of every header field
  std::array<uint8_t, 16> ident = {0x7F, 'E', 'L', 'F', 1, 1, 1};  // e_ident; byte 5 is set from big_endian
  bool keep_ident_data = false;         // true: byte 5 stays as given in ident
  uint32_t content_align = 16;          // file alignment of each section's contents
  std::optional<uint16_t> shnum = {};   // e_shnum when it should differ from the real count
};

struct ElfFile {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> offsets;        // sh_offset of each section of ElfSpec::sections
  uint32_t strtab_offset = 0;           // sh_offset of the name table, the last named section
  uint32_t strtab_size = 0;             // its sh_size
};

// An ELF32 file: file header, the sections' contents, the name table ".shstrtab", the section header table.
ElfFile build_elf(const ElfSpec& layout);

// size bytes of a repeatable pseudo-random pattern; seeds give different patterns.
std::vector<uint8_t> pattern(uint32_t size, uint32_t seed);

// data behind a 64-byte payload header whose big-endian word at offset 24 is the CRC-32 of data.
std::vector<uint8_t> with_header(std::span<const uint8_t> data);

// Sizes of the sections of a complete update image; an empty size leaves the section out.
struct UpdatePayload {
  std::optional<uint32_t> boot = 0x91E0;    // .boot, header included
  std::optional<uint32_t> fpga = 0xDF98;    // .fpga, header included
  std::optional<uint32_t> uboot = 0xE664;
  std::optional<uint32_t> linux_ = 0xE8C2C;
  std::optional<uint32_t> rom = 0x179040;
  std::optional<uint32_t> info = 0x10;      // "CODE OK" and NUL bytes
};

// The sections of an update image with these sizes, in the order .boot, .fpga, .uboot, .linux, .rom, .info
// (left-out ones skipped); .boot and .fpga carry a payload header.
std::vector<ElfSection> update_sections(const UpdatePayload& payload);

}  // namespace fixture
