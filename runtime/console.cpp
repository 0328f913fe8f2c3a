/*
 * Sends text byte by byte to one UART, and also to a second once console_mirror_on has run.
 * Formatted output is built in a stack buffer and then takes the same path through console_puts
 * and console_putc.
 */
#include "runtime/console.h"

#include "board/board.h"
#include "runtime/format.h"

PROGRAM_STATE uint32_t console_mirror;

namespace {

void port_send(uint32_t status, uint32_t data, uint8_t byte) {
  // Polls without a time limit, so a port that never becomes ready holds the caller here.
  while ((board_read32(status) & uart_tx_ready) == 0) {
  }
  board_write8(data, byte);
}

}  // namespace

void console_putc(uint32_t c) {
  uint8_t byte = c & 0xFF;
  // The nested call goes one level deep, as '\r' is not '\n'.
  if (byte == '\n') console_putc('\r');
  port_send(uart_c_status, uart_c_data, byte);
  if (console_mirror != 0) port_send(uart_b_status, uart_b_data, byte);
}

int32_t console_puts(const char* text) {
  while (*text != '\0') console_putc(static_cast<uint8_t>(*text++));
  return 0;
}

int32_t console_vprintf(const char* format, va_list args) {
  char buffer[format_buffer_size];
  vformat_text(buffer, format, args);
  return console_puts(buffer);
}

int32_t console_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int32_t result = console_vprintf(format, args);
  va_end(args);
  return result;
}

void console_mirror_on() {
  // Each register covers 32 pins: pin 40 would be bit 8 of gpio_ctrl_32.
  uint32_t reg = console_mirror_gpio < 32 ? gpio_ctrl_0 : console_mirror_gpio < 64 ? gpio_ctrl_32 : gpio_ctrl_64;
  board_write32(reg, board_read32(reg) & ~(uint32_t{1} << (console_mirror_gpio % 32)));
  console_mirror = 1;
}
