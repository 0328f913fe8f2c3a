#include "runtime/timer.h"

#include "board/board.h"

PROGRAM_STATE uint32_t timer_ticks;
PROGRAM_STATE uint32_t timer_last;

// The ticks from the reading last to the reading now of the down-counter; a reading above the last one means it
// wrapped.
static uint32_t ticks_between(uint32_t last, uint32_t now) { return now > last ? last - now - 1 : last - now; }

uint32_t timer_read() {
  uint32_t now = board_read32(timer_counter);
  timer_ticks += ticks_between(timer_last, now);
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
  // when the count passes 2^32 - 1 between two readings. The count stays in
  // registers while the wait polls; the state gets it when the wait is over.
  uint32_t ticks = timer_ticks;
  uint32_t last = timer_last;
  do {
    uint32_t now = board_read32(timer_counter);
    ticks += ticks_between(last, now);
    last = now;
  } while (ticks - start < needed);
  timer_ticks = ticks;
  timer_last = last;
  return ticks;
}

void cpu_reset() {
  uint32_t upper = board_read32(reset_config) & 0xFFFF0000;
  board_write32(reset_config, upper | 0x0093);
  board_write32(reset_config, upper | 0x8093);
  for (;;) board_endless_pass(board_loop_reset);
}
