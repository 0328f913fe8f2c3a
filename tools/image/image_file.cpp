#include "tools/image/image_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "board/address_map.h"
#include "sim/devices/nor_flash.h"
#include "host/numbers.h"

namespace flashup {

namespace {

std::string range_text(uint64_t begin, uint64_t end) { return fmt::format("0x{:08x}..0x{:08x}", begin, end); }

}  // namespace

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
  return parse_image(path.string(), std::move(bytes));
}

void check_load_address(uint32_t addr, uint64_t size) {
  struct Window {
    uint64_t base, size;
    std::string_view what;
  };
  static constexpr std::array<Window, 2> ram{{
      {program_base, pool_base - program_base, "the program"},
      {pool_base, pool_size, "the memory pool"},
  }};
  uint64_t end = uint64_t{addr} + size;
  if (end > 0x100000000ULL)
    throw ImageError(fmt::format("load address 0x{:08x}: the image (0x{:08x} bytes) runs past the end of the address space",
                                 addr, size));
  auto check = [&](const Window& w) {
    if (addr < w.base + w.size && w.base < end)
      throw ImageError(fmt::format("load address 0x{:08x}: the image {} overlaps {} {}", addr,
                                   range_text(addr, end), w.what, range_text(w.base, w.base + w.size)));
  };
  for (const auto& w : ram) check(w);
  for (const device_window& w : device_windows) check({w.base, w.size, w.name});
}

}  // namespace flashup
