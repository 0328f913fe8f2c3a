/*
 * Compares the image's FPGA section with its flash sector and, on a difference, stages the section
 * in sector_buffer for rewriting. update_fpga_area() may run only after prepare_fpga_area()
 * returned 1, with the buffer untouched in between.
 */
#include "update/fpga_area.h"

#include "board/board.h"
#include "flash/flash_chip.h"
#include "flash/sector.h"
#include "image/code_area.h"
#include "image/image.h"
#include "panel/lcd.h"
#include "panel/leds.h"
#include "runtime/console.h"
#include "update/flash_compare.h"
#include "update/update.h"

namespace {

constexpr uint32_t checksum_size = 4;

// The sector already holds the section: its checksum word and everything after the header.
bool fpga_area_holds(const image_section* section, uint32_t area) {
  // The short checksum comparison can settle a difference before the long data comparison starts.
  // Other header bytes are not compared, so a change there alone causes no rewrite. A section of
  // exactly 64 bytes has no data, and the checksum alone decides.
  return flash_holds(area + fpga_checksum_offset, section->data + fpga_checksum_offset, checksum_size) != 0 &&
         flash_holds(area + fpga_header_size, section->data + fpga_header_size,
                     section->size - fpga_header_size) != 0;
}

}  // namespace

int32_t prepare_fpga_area() {
  const image_section* section = find_section(fpga_section);
  if (section == nullptr) return 0;
  // Without its whole header the section cannot be compared: leave the sector alone.
  if (section->size < fpga_header_size) {
    console_puts("\r\nFPGA image too short !!\r\n");
    idle_forever();
  }
  if (fpga_area_holds(section, flash_base + sector_start(fpga_sector))) return 0;
  if (section->size > sector_buffer_size) {
    console_puts("\r\nFPGA image too big !!\r\n");
    idle_forever();
  }
  uint8_t* staged = board_ram(sector_buffer, sector_buffer_size);
  // Fills the whole buffer first, so bytes after a short section are 0xFF and not leftovers.
  __builtin_memset(staged, 0xFF, sector_buffer_size);
  __builtin_memcpy(staged, board_ram(section->data, section->size), section->size);
  stage_used = 0;
  return 1;
}

// Reads through stage_base, which run_update() has pointed at sector_buffer.
int32_t update_fpga_area() {
  led_step(0);
  console_puts("ERASING FPGA SECTORs\r\n");
  if (sector_erase(fpga_sector) == 0) return 0;
  lcd_show("WRITING FPGA SEC", lcd_text_length);
  next_sector_source(sector_end(fpga_sector) - sector_start(fpga_sector));
  return write_sector_until_verified(fpga_sector, write_source);
}
