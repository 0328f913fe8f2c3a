/*
 * Stages the boot loader, without its header and zero-padded, as an image of the whole boot area,
 * and rewrites the boot sectors only if flash differs from it. update_boot_area() drives this and
 * relies on the staging done by prepare_boot_area().
 */
#include "update/boot_area.h"

#include "board/board.h"
#include "flash/flash_chip.h"
#include "flash/sector.h"
#include "image/code_area.h"
#include "image/image.h"
#include "panel/lcd.h"
#include "runtime/console.h"
#include "update/flash_compare.h"
#include "update/update.h"

PROGRAM_STATE int32_t bootSize;
PROGRAM_STATE uint32_t boot_area_image;

int32_t prepare_boot_area() {
  const image_section* section = find_section(boot_section);
  if (section == nullptr) return 0;
  // Without its whole header there is no boot data to speak of: leave the area alone.
  if (section->size < boot_header_size) {
    console_puts("\r\nboot image too short !!\r\n");
    idle_forever();
  }
  stage_used = 0;
  uint32_t data_size = section->size - boot_header_size;
  // Rounds an odd length up to a whole 16-bit word: 101 data bytes count as 102.
  uint32_t even_size = data_size + (data_size & 1);
  if (even_size > boot_area_size) {
    console_puts("\r\nboot too big !!\r\n");
    idle_forever();
  }
  bootSize = static_cast<int32_t>(even_size);

  // The code area is written by now, so sector_buffer is free to hold the staged boot area.
  boot_area_image = sector_buffer;
  uint8_t* staged = board_ram(boot_area_image, boot_area_size);
  // Zeroing first defines the bytes after the data, which the comparison below also covers.
  __builtin_memset(staged, 0, boot_area_size);
  if (data_size > 0) __builtin_memcpy(staged, board_ram(section->data + boot_header_size, data_size), data_size);
  stage_base = boot_area_image;

  return flash_holds(flash_base, boot_area_image, boot_area_size) != 0 ? 0 : 1;
}

// Returns 1 both after a successful rewrite and when none was needed.
int32_t update_boot_area() {
  if (prepare_boot_area() == 0) return 1;
  console_puts("\r\nERASING BOOT\r\n");
  // Every boot sector is erased before the first is written, so a failure from here on leaves the
  // area incomplete.
  for (int32_t k = 0; k < boot_sector_count; ++k)
    if (sector_erase(k) == 0) return 0;
  console_printf("WRITING BOOT bootSize %x\n", bootSize);
  lcd_show("WRITING BOOT    ", lcd_text_length);
  for (int32_t k = 0; k < boot_sector_count; ++k) {
    next_sector_source(sector_end(k) - sector_start(k));
    if (write_sector_until_verified(k, write_source) == 0) return 0;
  }
  return 1;
}
