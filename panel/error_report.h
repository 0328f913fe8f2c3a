// Error codes, the "FOUND ERROR" report and the fatal stop.
#pragma once

#include <stdint.h>

extern uint32_t error_code;  // 0 when no error is pending
extern char error_text[16];

bool error_is_fatal(uint32_t code);                         // the fatal set: 1-4 and 10-26
void report_error();                                        // halts on a fatal error_code, else returns
[[noreturn]] void show_error_code(uint32_t code);           // prints "FOUND ERROR" and the code, then halts
[[noreturn]] void fatal_stop(const char* format, ...);      // message on display and both ports, then halts
