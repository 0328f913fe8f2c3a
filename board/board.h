// The board access interface: every device access of the program goes through here.
//
// The board's build defines these inline as plain volatile accesses
// (board/real/board_backend.h); the host build links the simulated board
// (sim/board_backend.cpp). Callers never know which one they run on.
#pragma once

#include <stdint.h>

#include "address_map.h"

// The endless loops the program can end in. On the board each is a loop that
// never returns; the program marks every pass so that a simulated board can
// end its run there.
enum board_loop : uint32_t {
  board_loop_halt = 1,             // halt_blink: display and LEDs blink for ever
  board_loop_idle = 2,             // a stop that does nothing at all
  board_loop_code_ok = 3,          // final LED cycle under "CODE OK"
  board_loop_dll_lan_failed = 4,   // final LED cycle under "DLL_LAN FAILED"
  board_loop_reset = 5,            // waiting for the CPU reset to take effect
};

uint8_t board_read8(uint32_t addr);                 // one 8-bit read at a physical address
uint16_t board_read16(uint32_t addr);               // one 16-bit read
uint32_t board_read32(uint32_t addr);               // one 32-bit read
void board_write8(uint32_t addr, uint8_t value);    // one 8-bit write
void board_write16(uint32_t addr, uint16_t value);  // one 16-bit write
void board_write32(uint32_t addr, uint32_t value);  // one 32-bit write

// The RAM bytes [addr, addr + len) as a pointer the program can use in place.
uint8_t* board_ram(uint32_t addr, uint32_t len);

// Marks one pass of an endless loop of the given kind; returns on the board.
void board_endless_pass(board_loop kind);

// Program state: every variable of the program that lives across calls is
// declared with this, so that a host run can start from the loader's state.
#define PROGRAM_STATE __attribute__((section("program_state")))

#include <board_backend.h>
