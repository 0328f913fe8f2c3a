// `image build`: an update image from the board's program and the six payload files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "tools/image/image_file.h"

namespace flashup {

constexpr uint32_t payload_alignment = 0x8000;  // file offset of every payload section is a multiple of this

struct Payload {
  std::string_view name;       // one of payload_section_names
  std::vector<uint8_t> bytes;  // the section's contents, header included
  std::string source = {};     // the file it comes from, for messages; empty for a built-in default
};

struct BuildOptions {
  std::filesystem::path output;
  std::filesystem::path program;  // the board's program, an ELF32 file
  std::filesystem::path boot, fpga, uboot, linux_image, rom;
  std::optional<std::filesystem::path> info;  // default: default_info()
  std::optional<ByteOrder> order;              // default: the program's own
};

std::vector<uint8_t> default_info();  // "CODE OK" and NUL bytes, 16 in all
// The section contents for a payload file: .boot and .fpga get a legacy header unless they carry a valid one.
std::vector<uint8_t> payload_contents(std::string_view name, std::vector<uint8_t> file);
// The image bytes: the program's segments and sections, then the payloads, the section names and the section
// header table, with every ELF header field in the given byte order. Throws ImageError.
std::vector<uint8_t> build_image(const ImageFile& program, std::span<const Payload> payloads, ByteOrder order);
// Throws ImageError, naming the payload and the limit, when the program would stop at a payload: boot data
// larger than the boot area, an FPGA image larger than its sector, a code area that ends past the flash.
void check_payload_limits(std::span<const Payload> payloads);
// Reads every input, checks the payload's limits, builds the image and writes it through a temporary file.
// Throws ImageError.
void build_image_file(const BuildOptions& options);

}  // namespace flashup
