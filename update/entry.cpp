#include "update/entry.h"

#include "board/board.h"
#include "image/image.h"
#include "panel/lcd.h"
#include "runtime/pool.h"
#include "update/final_status.h"
#include "update/update.h"

// The loader jumps to the first instruction of the program: this function.
extern "C" __attribute__((section(".text.updater_entry"))) uint32_t updater_entry(uint32_t image) {
  pool_init(pool_base, pool_size);
  lcd_init();
  parse_update_image(image);
  run_update();
  return final_status();
}
