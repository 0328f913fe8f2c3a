// The FPGA area: flash sector 8, rewritten only when the image's FPGA section differs.
#pragma once

#include <stdint.h>

#include "board/flash_map.h"

constexpr uint32_t fpga_header_size = 64;
constexpr uint32_t fpga_checksum_offset = 24;  // the header's data checksum, compared first

int32_t prepare_fpga_area();  // 1 when sector 8 must be rewritten (staged in sector_buffer); stops when the section
                              // does not fit
int32_t update_fpga_area();   // erases, writes and verifies sector 8; 0 when an erase or write failed
