// The update sequence: FPGA area, code area, boot area, "CODE OK".
#pragma once

#include <stdint.h>

[[noreturn]] void idle_forever();  // an endless loop that does nothing else
void run_update();                 // the whole update; returns when it is done, halts when it gives up
