// An ELF32 file read in its own byte order: the file header, the section headers, the program headers and
// the symbols, every one checked against the file's length before anything uses it.
//
// The host tools and the emulated loader both read images through this one reader, so a file that one of
// them refuses the other refuses too, with the same message. Section headers are taken to be 40 bytes
// apart whatever e_shentsize says, as the program on the board reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// A file that is not a readable ELF32 file; the message says what lies where, without the file's name.
class ElfError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class ByteOrder { little, big };

constexpr uint32_t elf_header_size = 52;
constexpr uint32_t elf_section_header_size = 40;
constexpr uint32_t elf_program_header_size = 32;
constexpr uint32_t elf_symbol_size = 16;
constexpr uint32_t sht_symtab = 2;
constexpr uint32_t sht_nobits = 8;
constexpr uint32_t sht_dynsym = 11;
constexpr uint32_t pt_load = 1;

uint32_t get32(std::span<const uint8_t> bytes, uint64_t offset, ByteOrder order);  // a 4-byte field
uint16_t get16(std::span<const uint8_t> bytes, uint64_t offset, ByteOrder order);  // a 2-byte field
void put32(std::span<uint8_t> bytes, uint64_t offset, uint32_t value, ByteOrder order);  // stores a 4-byte field
void put16(std::span<uint8_t> bytes, uint64_t offset, uint16_t value, ByteOrder order);  // stores a 2-byte field

// One section header, all ten fields, with its name when it has one.
struct ElfSection {
  uint32_t index = 0;
  std::string name;  // empty when sh_name is 0; the bytes as they stand in the file
  uint32_t name_offset = 0, type = 0, flags = 0, addr = 0, offset = 0, size = 0;
  uint32_t link = 0, info = 0, addralign = 0, entsize = 0;
  bool has_contents() const { return type != sht_nobits; }  // SHT_NOBITS takes no file bytes
};

// One program header, all eight fields.
struct ElfSegment {
  uint32_t index = 0;
  uint32_t type = 0, offset = 0, vaddr = 0, paddr = 0, filesz = 0, memsz = 0, flags = 0, align = 0;
};

// One entry of a symbol table (SHT_SYMTAB or SHT_DYNSYM).
struct ElfSymbol {
  std::string name;
  uint32_t value = 0, size = 0;
  uint8_t info = 0, other = 0;
  uint16_t shndx = 0;
};

struct ElfFile {
  bool ident_ok = false;      // magic, class 1, version 1 and byte order 1 or 2: the rest is read only then
  std::string ident_problem;  // why not, when ident_ok is false
  ByteOrder order = ByteOrder::little;
  uint32_t entry = 0, phoff = 0, shoff = 0;
  uint16_t phnum = 0, shnum = 0, shstrndx = 0;
  std::vector<ElfSection> sections;  // in header-table order
  std::vector<ElfSegment> segments;  // in header-table order
  std::vector<ElfSymbol> symbols;    // of every symbol table, in file order

  std::optional<uint32_t> symbol_value(std::string_view name) const;  // the first symbol of that name
};

// Reads and checks every header of the file. Throws ElfError when the file header, a header table, the
// section names, a named section's or a segment's file bytes, a symbol table or a symbol's name lies
// (partly) outside the file, or a field makes no sense for ELF32.
ElfFile read_elf(std::span<const uint8_t> bytes);

// Throws ElfError unless the section's claimed file bytes lie inside a file of file_size bytes, whatever its type.
void require_contents_inside(uint64_t file_size, const ElfSection& section);

// The section's bytes; empty for SHT_NOBITS.
std::span<const uint8_t> section_contents(std::span<const uint8_t> bytes, const ElfSection& section);
// The segment's file bytes.
std::span<const uint8_t> segment_contents(std::span<const uint8_t> bytes, const ElfSegment& segment);

}  // namespace sim
