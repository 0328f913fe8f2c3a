#include "panel/leds.h"

#include "board/board.h"

const uint16_t led_patterns[led_pattern_count] = {};
PROGRAM_STATE int32_t progress_step;
PROGRAM_STATE uint32_t led_state;

void led_step(int32_t) {}
void halt_blink() {
  for (;;) board_endless_pass(board_loop_halt);
}
