// Console output on serial port C, mirrored onto port B once a fatal stop begins.
#pragma once

#include <stdarg.h>
#include <stdint.h>

constexpr uint32_t console_mirror_gpio = 47;  // the GPIO line whose control bit the mirror clears

extern uint32_t console_mirror;  // non-zero: every byte also goes to port B

void console_putc(uint32_t c);                               // sends one byte, a CR before every LF
int32_t console_puts(const char* text);                      // sends a NUL-terminated text; returns 0
int32_t console_printf(const char* format, ...);             // formats and sends; returns 0
int32_t console_vprintf(const char* format, va_list args);   // the same with an argument list
void console_mirror_on();                                    // turns the port-B mirror on for good
