// An update image read from a file: its ELF32 fields, checked against the file's length before anything runs.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace flashup {

// A file that is not a usable update image (or build input); the message is the whole user-facing text.
class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class ByteOrder { little, big };

constexpr uint32_t elf_header_size = 52;
constexpr uint32_t elf_section_header_size = 40;
constexpr uint32_t elf_program_header_size = 32;
constexpr uint32_t sht_symtab = 2;
constexpr uint32_t sht_nobits = 8;
constexpr uint32_t sht_dynsym = 11;

// The payload sections an update image carries, in the order an image is built with.
constexpr std::array<std::string_view, 6> payload_section_names{".boot", ".fpga", ".uboot", ".linux", ".rom", ".info"};

uint32_t get32(std::span<const uint8_t> bytes, uint64_t offset, ByteOrder order);  // a 4-byte field
uint16_t get16(std::span<const uint8_t> bytes, uint64_t offset, ByteOrder order);  // a 2-byte field
void put32(std::span<uint8_t> bytes, uint64_t offset, uint32_t value, ByteOrder order);  // stores a 4-byte field
void put16(std::span<uint8_t> bytes, uint64_t offset, uint16_t value, ByteOrder order);  // stores a 2-byte field

// One section header, all ten fields, with its name when it has one.
struct ElfSection {
  uint32_t index = 0;
  std::string name;  // empty when sh_name is 0
  uint32_t name_offset = 0, type = 0, flags = 0, addr = 0, offset = 0, size = 0;
  uint32_t link = 0, info = 0, addralign = 0, entsize = 0;
  bool has_contents() const { return type != sht_nobits; }  // SHT_NOBITS takes no file bytes
};

struct ImageFile {
  std::string name;            // the file as the user named it, for messages
  std::vector<uint8_t> bytes;  // the whole file
  bool ident_ok = false;       // the program accepts the identification bytes (magic, class, byte order, version)
  std::string ident_problem;   // why it does not, when ident_ok is false
  ByteOrder order = ByteOrder::little;
  uint32_t shoff = 0;
  uint16_t shnum = 0;
  uint16_t shstrndx = 0;
  std::vector<ElfSection> sections;  // in header-table order; empty when ident_ok is false

  std::span<const uint8_t> contents(const ElfSection& section) const;  // the section's bytes; empty when not in the file
  // The section the program's lookup finds for a name: the named one whose header comes last; null when none.
  const ElfSection* find_payload(std::string_view name) const;
};

// Checks and parses an image held in memory; name is used in the messages. Throws ImageError.
ImageFile parse_image(std::string name, std::vector<uint8_t> bytes);
// Reads and checks an image file. Throws ImageError naming the file.
ImageFile load_image(const std::filesystem::path& path);

// Throws ImageError unless an image of size bytes at addr stays clear of the program, the pool and the devices.
void check_load_address(uint32_t addr, uint64_t size);

}  // namespace flashup
