// The printf-style formatter behind the console, the display texts and the fatal stop.
#pragma once

#include <stdarg.h>
#include <stdint.h>

constexpr uint32_t format_buffer_size = 256;  // every formatted text fits 255 characters and a NUL

int32_t format_text(char* buffer, const char* format, ...);                // formats into buffer; returns the length
int32_t vformat_text(char* buffer, const char* format, va_list args);      // the same with an argument list
