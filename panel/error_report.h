// The "FOUND ERROR" report and the fatal stop (the codes are runtime/errors.h).
#pragma once

#include <stdint.h>

#include "runtime/errors.h"

extern char error_text[16];

void report_error();                                        // halts on a fatal error_code, else returns
[[noreturn]] void show_error_code(uint32_t code);           // prints "FOUND ERROR" and the code, then halts
