/*
 * Announces success, then lets the board's status word choose the ending: an endless LED cycle, a
 * CPU reset, or a return of 0 to the caller.
 */
#include "update/final_status.h"

#include "board/board.h"
#include "panel/lcd.h"
#include "panel/leds.h"
#include "runtime/console.h"
#include "runtime/timer.h"

namespace {

// A counted busy pause; the volatile counter keeps the compiler from dropping it.
void pause(uint32_t counts) {
  volatile uint32_t left = counts;
  while (left != 0) left = left - 1;
}

// Does not return, so the cases that call it need no break. A smaller count makes the LEDs step
// faster.
[[noreturn]] void led_cycle(const char* text, uint32_t counts, board_loop kind) {
  lcd_init();
  lcd_show(text, lcd_text_length);
  progress_step = final_step;
  for (;;) {
    board_endless_pass(kind);
    led_step(1);
    pause(counts);
  }
}

}  // namespace

uint32_t final_status() {
  console_puts("\n\rCODE OK\n\r");
  uint32_t status = board_read32(status_word_addr);
  switch (status) {
    case 0: led_cycle("CODE OK         ", code_ok_pause, board_loop_code_ok);
    case 4: led_cycle("DLL_LAN FAILED  ", dll_lan_failed_pause, board_loop_dll_lan_failed);
    case 2:
    case 6:
    case 8:
    case 14: cpu_reset();
    default: return 0;
  }
}
