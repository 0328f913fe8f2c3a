// The final status: "CODE OK" on the console, then the outcome the status word selects.
#pragma once

#include <stdint.h>

uint32_t final_status();  // returns 0 for the status words that select no outcome
