#include "runtime/timer.h"

#include "board/board.h"

PROGRAM_STATE uint32_t timer_ticks;
PROGRAM_STATE uint32_t timer_last;

uint32_t timer_read() {
  uint32_t now = board_read32(timer_counter);
  // The counter counts down; a reading above the last one means it wrapped.
  timer_ticks += now > timer_last ? timer_last - now - 1 : timer_last - now;
  timer_last = now;
  return timer_ticks;
}

void timer_restart() {
  timer_last = board_read32(timer_counter);
  timer_ticks = 0;
}

// 32-bit arithmetic throughout: below 1 ms the product us x rate still fits,
// from 1 ms on the microseconds are cut to whole milliseconds first.
uint32_t us_to_ticks(uint32_t us) {
  return us < 1000 ? us * timer_ticks_per_second / 1000000 : (us / 1000) * timer_ticks_per_second / 1000;
}

uint32_t delay_us(uint32_t us) {
  uint32_t needed = us_to_ticks(us);
  uint32_t start = timer_read();
  if (start + needed + 1 < start) {
    timer_restart();
    start = 0;
  }
  // Waiting on the elapsed count, not on start + needed, ends the wait also
  // when the count passes 2^32 - 1 between two readings.
  uint32_t now = timer_read();
  while (now - start < needed) now = timer_read();
  return now;
}

void cpu_reset() {
  uint32_t upper = board_read32(reset_config) & 0xFFFF0000;
  board_write32(reset_config, upper | 0x0093);
  board_write32(reset_config, upper | 0x8093);
  for (;;) board_endless_pass(board_loop_reset);
}
