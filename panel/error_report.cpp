#include "panel/error_report.h"

#include <stdarg.h>

#include "board/board.h"
#include "panel/lcd.h"
#include "panel/leds.h"
#include "runtime/console.h"
#include "runtime/format.h"

PROGRAM_STATE char error_text[16];

constexpr char error_digits[] = "0123456789ABCDEF";
constexpr char error_heading[] = "FOUND ERROR";
constexpr uint32_t error_heading_length = sizeof error_heading - 1;

void report_error() {
  if (error_is_fatal(error_code)) show_error_code(error_code);
}

void show_error_code(uint32_t code) {
  __builtin_memset(error_text, ' ', sizeof error_text);
  __builtin_memcpy(error_text, error_heading, error_heading_length);
  // Four decimal places, leading zeros shown as spaces; the units digit is always written.
  bool started = false;
  uint32_t d = code / 1000;
  if (d != 0) {
    error_text[12] = error_digits[d & 0xF];  // codes above 15999 do not fit the layout
    started = true;
  }
  code %= 1000;
  d = code / 100;
  if (started || d != 0) {
    error_text[13] = error_digits[d];
    started = true;
  }
  code %= 100;
  d = code / 10;
  if (started || d != 0) error_text[14] = error_digits[d];
  code %= 10;
  error_text[15] = error_digits[code];
  for (char c : error_text) console_putc(static_cast<uint8_t>(c));
  halt_blink();
}

void fatal_stop(const char* format, ...) {
  char message[format_buffer_size];
  va_list args;
  va_start(args, format);
  int32_t length = vformat_text(message, format, args);
  va_end(args);
  // A message shorter than the display leaves spaces after its end.
  for (int32_t i = length; i < lcd_text_length; ++i) message[i] = ' ';
  lcd_show(message, lcd_text_length);
  if (length < lcd_text_length) message[length] = '\0';
  console_mirror_on();
  console_puts(message);
  halt_blink();
}
