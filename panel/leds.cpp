/*
 * Shows progress as LED patterns in one latch byte and provides the endless blink that ends a
 * failed run. A 0 bit lights its LED, so patterns are cleared to show and set to hide. Both
 * functions rely on progress_step and led_state, which lcd_init sets up.
 */
#include "panel/leds.h"

#include "board/board.h"
#include "panel/lcd.h"
#include "panel/panel_bus.h"
#include "runtime/timer.h"

const uint16_t led_patterns[led_pattern_count] = {
    0x06, 0x10, 0x04, 0x02, 0x16, 0x16, 0x02, 0x04, 0x10, 0x06,
    0x16, 0x16, 0x02, 0x04, 0x10, 0x06, 0x16, 0x06, 0x14, 0x00,
};
PROGRAM_STATE int32_t progress_step;
PROGRAM_STATE uint32_t led_state;

constexpr uint32_t led_always_on = 0x80;  // bit 7 of the latch is always written as 1
constexpr uint32_t led_all_off = 0xFF;
constexpr uint32_t halt_periods = 250;    // latch periods per display phase of the halt

static void led_latch(uint32_t value) { panel_cycle(panel_led, value); }

void led_step(int32_t n) {
  int16_t step = static_cast<int16_t>(n);
  if (step != 0) {
    int32_t old = progress_step;
    // Only landing exactly on 10 or 19 wraps, so n must keep the sum within the table's indices.
    progress_step = old + step;
    // The update's steps repeat 6-9; the final status alternates 17 and 18.
    if (progress_step == 10) progress_step = 6;
    if (progress_step == 19) progress_step = 17;
    // From step 0 with led_state 0x80, n = 1 gives (0x80 | 0x06) & ~0x10 = 0x86.
    led_state = (led_state | led_patterns[old]) & ~static_cast<uint32_t>(led_patterns[progress_step]);
  } else {
    led_state = led_state ^ led_patterns[progress_step];
  }
  led_latch((led_state & 0xFF) | led_always_on);
}

void halt_blink() {
  led_state = led_state | led_patterns[progress_step];
  for (uint32_t pass = 0;; ++pass) {
    if (pass % 2 == 0)
      lcd_on();
    else
      lcd_off();
    board_endless_pass(board_loop_halt);
    // 250 periods of 2 ms make each display phase last at least half a second.
    for (uint32_t i = 0; i < halt_periods; ++i) {
      led_latch((led_state & 0xFF) | led_always_on);
      delay_us(1000);
      led_latch(led_all_off);
      delay_us(1000);
    }
  }
}
