// The boot area: sectors 0 to 6, rewritten only when the zero-padded boot loader differs.
#pragma once

#include <stdint.h>

#include "board/flash_map.h"

constexpr uint32_t boot_header_size = 64;

extern int32_t bootSize;
extern uint32_t boot_area_image;  // address of the staged copy of the boot area

int32_t prepare_boot_area();  // 1 when the boot area must be rewritten (image built and staged); stops when the boot
                              // data does not fit
int32_t update_boot_area();   // rewrites the boot area when it differs; 0 when an erase or write failed
