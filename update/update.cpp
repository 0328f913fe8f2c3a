#include "update/update.h"

#include "board/board.h"

void idle_forever() {
  for (;;) board_endless_pass(board_loop_idle);
}

void run_update() {}
