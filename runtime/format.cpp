#include "runtime/format.h"

int32_t vformat_text(char* buffer, const char* format, va_list) {
  int32_t n = 0;
  while (format[n] != '\0' && n < 255) { buffer[n] = format[n]; ++n; }
  buffer[n] = '\0';
  return n;
}

int32_t format_text(char* buffer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int32_t n = vformat_text(buffer, format, args);
  va_end(args);
  return n;
}
