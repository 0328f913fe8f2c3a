// The endless-loop mark on the board: an empty call at a fixed address
// (see updater.ld), so that an emulator running this very program can see it.
#include "board.h"

__attribute__((noinline, section(".board_mark"))) void board_endless_pass(board_loop kind) {
  asm volatile("" : : "r"(kind));
}
