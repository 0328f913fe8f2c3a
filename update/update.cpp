/*
 * Runs the update from chip detection to the final message. run_update() checks that the image
 * fits and sets up the shared buffer and write state, then update_areas() rewrites FPGA, code and
 * boot in that order. The areas take turns using sector_buffer, so each must be finished with it
 * before the next is prepared.
 */
#include "update/update.h"

#include "board/board.h"
#include "flash/flash_chip.h"
#include "flash/sector.h"
#include "image/code_area.h"
#include "panel/error_report.h"
#include "panel/lcd.h"
#include "panel/leds.h"
#include "runtime/console.h"
#include "runtime/pool.h"
#include "update/boot_area.h"
#include "update/fpga_area.h"

namespace {

// Erases, writes and verifies the FPGA area, the code area and the boot area; 0 when a sector operation gave up.
int32_t update_areas() {
  led_step(1);
  if (prepare_fpga_area() != 0 && update_fpga_area() == 0) return 0;

  console_puts("\r\nERASING FLASH\r\n");
  lcd_show("ERASING FLASH   ", lcd_text_length);
  led_step(1);
  // Erases from the last sector down to code_first_sector; the sectors below it are not touched
  // here.
  for (int32_t s = current_flash->sector_count - 1; s >= code_first_sector; --s)
    if (sector_erase(s) == 0) return 0;

  console_puts("WRITING CODE\r\n");
  lcd_show("WRITING CODE    ", lcd_text_length);
  build_code_directory();
  code_index = 0;
  // Each pass refills the buffer for one sector. When the code stream ends early, the remaining
  // sectors stay erased.
  for (int32_t s = code_first_sector; s < current_flash->sector_count; ++s) {
    fill_code_buffer(sector_end(s) - sector_start(s));
    if (write_sector_until_verified(s, write_source) == 0) return 0;
    if (code_stream_done()) break;
  }

  led_step(1);
  if (update_boot_area() == 0) return 0;
  led_step(1);
  return 1;
}

}  // namespace

void idle_forever() {
  for (;;) board_endless_pass(board_loop_idle);
}

void run_update() {
  lcd_show("WRITING CODE    ", lcd_text_length);
  flash_detect();
  // Any detection error is reported under this single code.
  if (error_code != 0) {
    error_code = err_chip_not_identified;
    report_error();
    halt_blink();
  }

  uint32_t size = code_image_size();
  console_printf("Image sz = %u  flash sz = %u Kb\r\n", size, current_flash->size_kib);
  // Converts KiB to bytes: 2048 gives 2097152. An image of exactly that size is accepted.
  if (size > current_flash->size_kib * 1024) {
    console_puts("Image and flash size are incompatible !!\r\n");
    lcd_show("  IMAGE SIZE KO ", lcd_text_length);
    halt_blink();
  }
  flash_set_cmd_addrs();

  // This setup must precede update_areas(), whose staging and writes use these globals.
  sector_buffer = pool_alloc(sector_buffer_size);
  stage_base = sector_buffer;
  write_source = sector_buffer;
  code_left = 0;
  code_index = 0;

  // A sector operation that gives up has left an area half done: that is no "CODE OK".
  if (update_areas() == 0) halt_blink();

  lcd_show("CODE OK         ", lcd_text_length);
  console_puts("CODE OK\r\n");
}
