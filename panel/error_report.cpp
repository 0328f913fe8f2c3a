#include "panel/error_report.h"

#include "board/board.h"
#include "panel/leds.h"

PROGRAM_STATE uint32_t error_code;
PROGRAM_STATE char error_text[16];

bool error_is_fatal(uint32_t code) { return (code >= 1 && code <= 4) || (code >= 10 && code <= 26); }
void report_error() {}
void show_error_code(uint32_t) { halt_blink(); }
void fatal_stop(const char*, ...) { halt_blink(); }
