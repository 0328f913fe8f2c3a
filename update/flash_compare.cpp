#include "update/flash_compare.h"

#include "board/board.h"
#include "flash/flash_chip.h"

int32_t flash_holds(uint32_t flash_addr, uint32_t ram_addr, uint32_t len) {
  if (len == 0) return 1;
  const uint8_t* bytes = board_ram(ram_addr, len);
  // The chip takes only 16-bit reads: each word holds the byte at its even address low.
  for (uint32_t i = 0; i < len; i += 2) {
    uint16_t word = flash_bus_read(flash_addr + i);
    if (bytes[i] != (word & 0xFF)) return 0;
    if (i + 1 < len && bytes[i + 1] != (word >> 8)) return 0;
  }
  return 1;
}
