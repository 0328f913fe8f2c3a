// Compares flash contents with bytes in RAM, reading the flash like memory in 16-bit words.
#pragma once

#include <stdint.h>

// 1 when the len flash bytes from flash_addr (even) equal the len bytes at ram_addr, 0 at the first difference.
int32_t flash_holds(uint32_t flash_addr, uint32_t ram_addr, uint32_t len);
