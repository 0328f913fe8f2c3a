// Busy-waits on the free-running down-counter, and the CPU reset.
#pragma once

#include <stdint.h>

extern uint32_t timer_ticks;  // ticks accumulated by timer_read, wrapping
extern uint32_t timer_last;   // the counter as last read

uint32_t us_to_ticks(uint32_t us);  // the ticks a wait of us microseconds needs (whole ms from 1000 us on)
uint32_t delay_us(uint32_t us);     // waits at least us microseconds (up to 1,754,999); returns the tick count
uint32_t timer_read();              // adds the ticks since the last reading; returns timer_ticks
void timer_restart();               // timer_last = a fresh reading, timer_ticks = 0
[[noreturn]] void cpu_reset();      // resets the CPU through the watchdog register
