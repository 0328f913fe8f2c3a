// The board's flash read as its layout: boot area, sector 7, FPGA sector, code area and the erased sectors
// after it, each checked on its own and, given an update image, against what an update of it writes there.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "board/flash_map.h"
#include "tools/image/image_file.h"
#include "tools/image/legacy_header.h"

namespace flashup {

// The areas of the flash, in flash order.
enum class FlashArea { boot, sector7, fpga, code, after_code };

// Its geometry and areas are the board's (board/flash_map.h).

std::string_view flash_area_name(FlashArea area);  // "boot area", "sector 7", "FPGA area", ...
FlashArea sector_area(int sector);                 // the area a sector belongs to, sectors after the code as code

// What an update of an image writes into each area, byte for byte as the program writes it.
struct ImageAreas {
  std::optional<std::vector<uint8_t>> boot;  // 0xE000 bytes: the boot data after its header, zero-padded
  std::optional<std::vector<uint8_t>> fpga;  // 0x10000 bytes: the whole section, then 0xFF
  std::optional<std::vector<uint8_t>> code;  // from 0x20000: directory, padded sections, zeros to the sector end
  uint32_t code_end = 0;                     // flash offset after the last section, when there is a code area
  uint32_t boot_data_end = 0;                // the boot data's end (rounded up to a word); the zero pad follows
};

// The areas an update of the image writes; an area is missing when the image lacks its sections or they do not fit.
ImageAreas image_areas(const ImageFile& image);

// One code directory entry as the flash holds it.
struct CodeEntry {
  std::string_view name;
  uint32_t load_addr = 0;
  uint32_t padded_size = 0;
  uint32_t flash_offset = 0;
};

// What the flash holds, area by area; problems name what makes an area inconsistent, facts describe it.
struct FlashLayout {
  struct Area {
    FlashArea area = FlashArea::boot;
    uint32_t start = 0, end = 0;        // byte offsets
    std::vector<std::string> facts;
    std::vector<std::string> problems;
    std::optional<bool> matches_image;  // given an image: the area holds what an update writes there
    bool ok() const { return problems.empty(); }
  };
  std::array<Area, 5> areas;
  uint32_t boot_not_erased = 0;             // bytes of the boot area that are not 0xFF
  bool sector7_erased = true;
  std::optional<LegacyHeader> fpga_header;  // when the sector holds the header's magic
  bool fpga_valid = false;                  // magic, header CRC, size and data CRC all right
  std::array<CodeEntry, 4> directory{};
  bool directory_valid = false;             // the entries agree with each other and with the flash size
  uint32_t code_end = 0;                    // flash offset after the last section, when the directory is valid
  bool image_given = false;

  const Area& area(FlashArea a) const { return areas[static_cast<size_t>(a)]; }
  bool consistent() const;                  // every area is consistent (and matches the image, when given)
};

// The FPGA sector's image header and data checked as the board's loader checks them.
struct FpgaCheck {
  LegacyHeader header;
  bool magic_ok = false, header_ok = false, size_ok = false, data_ok = false;
  uint32_t header_crc = 0, data_crc = 0;  // computed over the header (its CRC field zeroed) and over the data
  bool valid() const { return magic_ok && header_ok && size_ok && data_ok; }
};
FpgaCheck check_fpga(std::span<const uint8_t> sector);  // sector: the FPGA sector's 0x10000 bytes

// The bytes of a flash file; std::runtime_error naming the file when it cannot be read or is not 4 MiB.
std::vector<uint8_t> read_flash_file(const std::filesystem::path& path);
// Decodes a 4 MiB flash; with expected areas, also compares each area with them.
FlashLayout decode_flash(std::span<const uint8_t> flash, const ImageAreas* expected = nullptr);
std::string layout_text(const FlashLayout& layout);     // the report `flash show` prints
nlohmann::json layout_json(const FlashLayout& layout);  // the same as JSON
// Where a byte range lies in this layout: the area, and in the code area the directory and sections it touches.
std::string place_text(const FlashLayout& layout, uint32_t start, uint32_t end);

// A sector whose bytes differ between two flashes.
struct SectorDifference {
  int sector = 0;
  uint32_t first = 0, last = 0;  // byte offsets of the first and the last differing byte
  uint32_t count = 0;            // differing bytes
};
std::vector<SectorDifference> flash_differences(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace flashup
