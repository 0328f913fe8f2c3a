// The real board: device accesses are plain volatile loads and stores.
#pragma once

#include <stdint.h>

// Volatile makes each call one real bus access, in program order with the others; without it, a
// status poll reading one address repeatedly could be folded into a single load.
inline uint8_t board_read8(uint32_t addr) { return *reinterpret_cast<volatile uint8_t*>(addr); }
inline uint16_t board_read16(uint32_t addr) { return *reinterpret_cast<volatile uint16_t*>(addr); }
inline uint32_t board_read32(uint32_t addr) { return *reinterpret_cast<volatile uint32_t*>(addr); }
inline void board_write8(uint32_t addr, uint8_t value) { *reinterpret_cast<volatile uint8_t*>(addr) = value; }
inline void board_write16(uint32_t addr, uint16_t value) { *reinterpret_cast<volatile uint16_t*>(addr) = value; }
inline void board_write32(uint32_t addr, uint32_t value) { *reinterpret_cast<volatile uint32_t*>(addr) = value; }
// The length goes unused: the physical address itself becomes the pointer, with no copy.
inline uint8_t* board_ram(uint32_t addr, uint32_t) { return reinterpret_cast<uint8_t*>(addr); }
