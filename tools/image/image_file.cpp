/*
 * Turns a file or a byte vector into an ImageFile whose payload sections are known to lie inside
 * the file, and answers lookups on it. load_update_image builds on load_image, which builds on
 * parse_image, each adding a check. Errors of the ELF reader and of file access are turned into
 * ImageError here, so callers have one type to catch. The two placement checks need no parsed
 * image.
 */
#include "tools/image/image_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "board/address_map.h"
#include "sim/nor/nor_flash.h"
#include "host/numbers.h"
#include "sim/engines/image_placement.h"

namespace flashup {

// Searches from the back, so of two sections with the same name the later header wins. The pointer
// leads into sections and lasts only as long as that vector is unchanged.
const ElfSection* ImageFile::find_payload(std::string_view name) const {
  auto it = std::ranges::find_if(sections.rbegin(), sections.rend(),
                                 [&](const ElfSection& s) { return s.name_offset != 0 && s.name == name; });
  return it == sections.rend() ? nullptr : &*it;
}

std::span<const uint8_t> ImageFile::contents(const ElfSection& section) const {
  return sim::section_contents(bytes, section);
}

ImageFile parse_image(std::string name, std::vector<uint8_t> bytes) {
  ImageFile image;
  image.name = std::move(name);
  image.bytes = std::move(bytes);
  try {
    // Assigns the ElfFile base alone, so the name and bytes set above stay. Both must be set
    // first: read_elf reads image.bytes, and the catch block needs the name.
    static_cast<sim::ElfFile&>(image) = sim::read_elf(image.bytes);
    // The program reads a payload section's bytes as contents whatever its type says.
    for (const ElfSection& s : image.sections)
      if (std::ranges::find(payload_section_names, s.name) != payload_section_names.end())
        sim::require_contents_inside(image.bytes.size(), s);
  } catch (const sim::ElfError& e) {
    throw ImageError(fmt::format("{}: {}", image.name, e.what()));
  }
  return image;
}

ImageFile load_image(const std::filesystem::path& path) {
  std::vector<uint8_t> bytes;
  try {
    bytes = read_file(path);
  } catch (const std::runtime_error& e) {
    throw ImageError(e.what());
  }
  return parse_image(sim::shown_path(path), std::move(bytes));
}

ImageFile load_update_image(const std::filesystem::path& path) {
  ImageFile image = load_image(path);
  if (!image.ident_ok) throw ImageError(fmt::format("{}: not an ELF32 image: {}", image.name, image.ident_problem));
  return image;
}

void check_load_address(uint32_t addr, uint64_t size) {
  if (std::string problem = sim::image_placement_problem(addr, size); !problem.empty()) throw ImageError(problem);
}

// Takes just the size from the file system, so a file too large for its address is refused without
// loading it.
void check_image_fits(const std::filesystem::path& path, uint32_t addr) {
  uint64_t size = 0;
  try {
    size = input_file_size(path);
  } catch (const std::runtime_error& e) {
    throw ImageError(e.what());
  }
  if (std::string problem = sim::image_placement_problem(addr, size); !problem.empty())
    throw ImageError(fmt::format("{}: {}", sim::shown_path(path), problem));
}

}  // namespace flashup
