// The board's flash and the areas an update writes into it: the one definition the program, the simulated chip
// and every tool use.
//
// The chip is a 32-Mbit bottom-boot NOR part on a 16-bit bus (the sector architecture table of its datasheet:
// eight 8 KiB sectors, then 63 of 64 KiB). The boot loader takes sectors 0 to 6, sector 7 is never touched by an
// update, the FPGA configuration has sector 8, and the code area runs from sector 9: a 48-byte directory, then
// the code sections back to back, each padded to 16 bytes.
#pragma once

#include <stdint.h>

constexpr uint32_t flash_size = 0x400000;             // 4 MiB
constexpr int32_t flash_sector_count = 71;
constexpr int32_t flash_small_sectors = 8;            // the 8 KiB sectors at the bottom
constexpr uint32_t flash_small_sector_size = 0x2000;
constexpr uint32_t flash_sector_size = 0x10000;       // every sector from 8 on

// Byte offset of the sector's first byte (sector_count gives the end of the flash).
constexpr uint32_t flash_sector_start(int32_t sector) {
  return sector <= flash_small_sectors ? static_cast<uint32_t>(sector) * flash_small_sector_size
                                       : static_cast<uint32_t>(sector - flash_small_sectors + 1) * flash_sector_size;
}
constexpr uint32_t flash_sector_end(int32_t sector) { return flash_sector_start(sector + 1); }  // past its last byte
// The sector holding a byte offset.
constexpr int32_t flash_sector_of(uint32_t offset) {
  return offset < flash_sector_start(flash_small_sectors)
             ? static_cast<int32_t>(offset / flash_small_sector_size)
             : static_cast<int32_t>(offset / flash_sector_size) + flash_small_sectors - 1;
}
static_assert(flash_sector_start(flash_sector_count) == flash_size, "the sectors cover the chip");

// The boot area: sectors 0 to 6.
constexpr int32_t boot_sector_count = 7;
constexpr uint32_t boot_area_size = 0xE000;
static_assert(boot_area_size == flash_sector_start(boot_sector_count), "the boot area ends at sector 7");
constexpr int32_t spare_sector = 7;  // between the boot and the FPGA area; updates never touch it

// The FPGA area: sector 8.
constexpr int32_t fpga_sector = 8;
constexpr uint32_t fpga_area_start = flash_sector_start(fpga_sector);
constexpr uint32_t fpga_area_size = flash_sector_size;

// The code area: from sector 9 to the end of the code, its directory first.
constexpr int32_t code_first_sector = 9;
constexpr uint32_t code_area_offset = flash_sector_start(code_first_sector);
constexpr uint32_t code_section_count = 4;
constexpr uint32_t code_directory_size = 48;  // one 12-byte entry per code section
constexpr uint32_t code_stream_start = code_area_offset + code_directory_size;  // flash offset of the first section
constexpr uint32_t code_pad_unit = 16;        // every code section is padded to a multiple of this

// The image's sections for each area.
constexpr const char* boot_section = ".boot";
constexpr const char* fpga_section = ".fpga";
constexpr const char* const code_sections[code_section_count] = {".uboot", ".linux", ".rom", ".info"};
