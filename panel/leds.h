// The progress LEDs and the endless halt blink.
#pragma once

#include <stdint.h>

constexpr uint32_t led_pattern_count = 20;
extern const uint16_t led_patterns[led_pattern_count];

extern int32_t progress_step;
extern uint32_t led_state;

void led_step(int32_t n);       // n = 0 toggles the current pattern, otherwise moves the step by n
[[noreturn]] void halt_blink(); // blinks display and LEDs for ever
