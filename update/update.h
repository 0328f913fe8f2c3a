// The update sequence: FPGA area, code area, boot area, "CODE OK".
#pragma once

#include <stdint.h>

constexpr uint32_t chip_not_identified = 4;  // error_code reported when flash_detect fails

[[noreturn]] void idle_forever();  // an endless loop that does nothing else
void run_update();                 // the whole update; returns when it is done, halts when it gives up
