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

#include "board/flash_map.h"
#include "host/elf_file.h"

namespace flashup {

// A file that is not a usable update image (or build input); the message is the whole user-facing text.
class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using sim::ByteOrder;
using sim::ElfSection;
using sim::elf_header_size;
using sim::elf_program_header_size;
using sim::elf_section_header_size;
using sim::get16;
using sim::get32;
using sim::put16;
using sim::put32;
using sim::sht_dynsym;
using sim::sht_nobits;
using sim::sht_symtab;

// The payload sections an update image carries, in the order an image is built with.
constexpr std::array<std::string_view, 6> payload_section_names{boot_section,     fpga_section,     code_sections[0],
                                                                 code_sections[1], code_sections[2], code_sections[3]};

// The file's ELF headers (read by the reader the emulated loader uses too), its name and its bytes.
struct ImageFile : sim::ElfFile {
  std::string name;            // the file as the user named it, for messages
  std::vector<uint8_t> bytes;  // the whole file

  // The section's bytes; empty when not in the file.
  std::span<const uint8_t> contents(const ElfSection& section) const;
  // The section the program's lookup finds for a name: the named one whose header comes last; null when none.
  const ElfSection* find_payload(std::string_view name) const;
};

// Checks and parses an image held in memory; name is used in the messages. Throws ImageError.
ImageFile parse_image(std::string name, std::vector<uint8_t> bytes);
// Reads and checks an image file. Throws ImageError naming the file.
ImageFile load_image(const std::filesystem::path& path);
// An image a command runs or lists: as load_image, and ImageError for a file that is not ELF32 at all (the
// program stops at it before anything else), so that every command and both engines refuse it alike.
ImageFile load_update_image(const std::filesystem::path& path);

// Throws ImageError unless an image of size bytes may lie at addr (sim::image_placement_problem).
void check_load_address(uint32_t addr, uint64_t size);
// The same for the image file, from its size before it is read; ImageError naming the file.
void check_image_fits(const std::filesystem::path& path, uint32_t addr);

}  // namespace flashup
