/*
 * Erases, programs and checks one flash sector at a time, showing progress on console, display and
 * LEDs. Bounds come from current_flash, so flash_detect must run first, and flash_set_cmd_addrs
 * before any write.
 */
#include "flash/sector.h"

#include "board/board.h"
#include "flash/flash_chip.h"
#include "panel/error_report.h"
#include "panel/lcd.h"
#include "panel/leds.h"
#include "runtime/console.h"
#include "runtime/format.h"

constexpr uint32_t sector_text_size = lcd_text_length + 1;

// The source word that goes to byte offset o of the sector: little-endian bytes o and o + 1.
static uint16_t source_word(const uint8_t* source, uint32_t o) {
  // Bytes 0x34, 0x12 give 0x1234, the same packing flash_write_words programs.
  return static_cast<uint16_t>(source[o] | (source[o + 1] << 8));
}

int32_t sector_erase(int32_t index) {
  char text[sector_text_size];
  console_printf("ERASING SECTOR %4d\n", index);
  format_text(text, "ERASING SECT.%3d", index);
  lcd_show(text, lcd_text_length);
  flash_erase_sector(index);
  // flash_erase_sector returns nothing, so its outcome is read from error_code.
  if (error_code != 0) {
    report_error();
    return 0;
  }
  led_step(0);
  return 1;
}

int32_t sector_write(int32_t index, uint32_t source) {
  char text[sector_text_size];
  uint32_t start = sector_start(index);
  uint32_t end = sector_end(index);
  console_printf("WRITING SECTOR %4d (%x, %x)\n", index, start, end);
  format_text(text, "WRITING SECT.%3d", index);
  lcd_show(text, lcd_text_length);
  const uint8_t* bytes = board_ram(source, end - start);
  if (flash_write_words(flash_base + start, bytes, end - start) != 0) {
    report_error();
    return 0;
  }
  led_step(0);
  return 1;
}

int32_t sector_verify(int32_t index, uint32_t source) {
  uint32_t start = sector_start(index);
  uint32_t end = sector_end(index);
  const uint8_t* bytes = board_ram(source, end - start);
  // o is a flash offset; sector 9 starts at 0x20000, which is compared with source byte 0.
  for (uint32_t o = start; o < end; o += 2) {
    uint16_t expected = source_word(bytes, o - start);
    uint16_t found = flash_bus_read(flash_base + o);
    if (found != expected) {
      console_printf("sector %04d write error: *0x%08x=0x%04x must be 0x%04x", index, flash_base + o, found,
                     expected);
      return 0;
    }
  }
  return 1;
}

// The first pass writes without erasing, so the sector must arrive blank. After a mismatch it is
// erased before rewriting, because programming can only clear bits; a failed write ends the loop.
int32_t write_sector_until_verified(int32_t index, uint32_t source) {
  for (;;) {
    if (sector_write(index, source) == 0) return 0;
    if (sector_verify(index, source) == 1) return 1;
    sector_erase(index);
  }
}
