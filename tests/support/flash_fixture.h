// Small update images with real payload headers, and the flash an update of them leaves, for the flash tools' tests.
#pragma once

#include <cstdint>
#include <vector>

namespace fixture {

// A complete update image that writes every area in a fraction of a second: a 0x2FC0-byte boot loader, a
// 0x3C0-byte FPGA image (both behind a valid legacy header), and code that ends in sector 9 at 0x24a40.
// Other seeds give other contents of the same sizes; another .rom size gives another code directory.
std::vector<uint8_t> small_update_image(uint32_t seed = 1, uint32_t rom_size = 0x200);
constexpr uint32_t small_fpga_end = 0x10000 + 0x400;  // the FPGA section's end in the flash, header included
constexpr uint32_t small_code_end = 0x24A40;          // the code's end in the flash

// The flash an uncut update of image leaves, starting from flash (erased when empty).
std::vector<uint8_t> flash_after_update(const std::vector<uint8_t>& image, std::vector<uint8_t> flash = {});
// The small update image the power-cut tests cut, and the board before it: another release in every area and
// another directory, the code in sector 9 as well.
const std::vector<uint8_t>& campaign_image();
const std::vector<uint8_t>& campaign_old_flash();

}  // namespace fixture
