// The final status: "CODE OK" on the console, then the outcome the status word selects.
#pragma once

#include <stdint.h>

constexpr uint32_t final_step = 16;              // progress step the final LED cycle starts from
constexpr uint32_t code_ok_pause = 1800000;      // counts of the pause after each LED step
constexpr uint32_t dll_lan_failed_pause = 900000;

uint32_t final_status();  // returns 0 for the status words that select no outcome
