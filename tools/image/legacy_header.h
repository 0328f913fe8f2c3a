// The 64-byte legacy image header in front of the boot loader and the FPGA image (all fields big-endian).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace flashup {

constexpr uint32_t legacy_header_size = 64;
constexpr uint32_t legacy_magic = 0x27051956;
constexpr uint8_t legacy_os_boot_loader = 17;
constexpr uint8_t legacy_arch_arm = 2;
constexpr uint8_t legacy_type_firmware = 5;
constexpr uint8_t legacy_comp_none = 0;

struct LegacyHeader {
  uint32_t magic = 0, header_crc = 0, time = 0, data_size = 0, load = 0, entry = 0, data_crc = 0;
  uint8_t os = 0, arch = 0, type = 0, comp = 0;
  std::string name;  // up to the first NUL of the 32-byte field
};

uint32_t crc32_of(std::span<const uint8_t> bytes);  // the CRC-32 that the header's checksums hold
std::optional<LegacyHeader> read_legacy_header(std::span<const uint8_t> bytes);  // null when shorter than 64 bytes
uint32_t legacy_header_crc(std::span<const uint8_t> bytes);  // CRC-32 of the first 64 bytes with bytes 4-7 as zero
bool has_valid_legacy_header(std::span<const uint8_t> bytes);  // magic and header CRC right
// A header for data (time 0, load and entry 0, ARM firmware, no compression) followed by the data.
std::vector<uint8_t> wrap_in_legacy_header(std::span<const uint8_t> data, std::string_view name);

}  // namespace flashup
