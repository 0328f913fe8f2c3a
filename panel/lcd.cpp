#include "panel/lcd.h"

#include "board/board.h"
#include "panel/leds.h"
#include "panel/panel_bus.h"
#include "runtime/timer.h"

PROGRAM_STATE int32_t lcd_cursor;

// Display controller instructions.
constexpr uint8_t lcd_function_set = 0x38;   // 8-bit interface, two lines, 5x8 dots
constexpr uint8_t lcd_display_off = 0x08;
constexpr uint8_t lcd_display_on = 0x0C;     // cursor and blink off
constexpr uint8_t lcd_clear = 0x01;
constexpr uint8_t lcd_entry_mode = 0x06;     // address increments, no display shift
constexpr uint8_t lcd_set_address = 0x80;

constexpr int32_t lcd_line1_last = 23;  // the last position written to line 1; later ones go to line 2

// One instruction and the controller's execution time after it.
static void lcd_instruction(uint8_t instruction) {
  panel_cycle(panel_lcd_instruction, instruction);
  delay_us(60);
}

void lcd_init() {
  board_write16(panel_base + panel_reg_enable, 0x0001);
  board_write16(panel_base + panel_reg_select, 0x1F80);
  board_write16(panel_base + panel_reg_06, 0x00FF);
  progress_step = 0;
  lcd_cursor = -1;
  panel_shadow[panel_reg_enable / 2] = 0x0001;
  panel_shadow[panel_reg_select / 2] = 0x1F80;
  panel_write(panel_reg_clock, 2501);
  panel_strobe();
  key_ring_pos = 0;

  led_state = 0x80;
  panel_cycle(panel_led, 0x80);
  delay_us(150000);

  lcd_instruction(lcd_function_set);
  delay_us(50000);
  for (int32_t i = 0; i < 3; ++i) {
    lcd_instruction(lcd_function_set);
    delay_us(100);
  }
  lcd_off();
  lcd_instruction(lcd_clear);
  delay_us(50000);
  lcd_instruction(lcd_entry_mode);
  lcd_on();
}

void lcd_on() { lcd_instruction(lcd_display_on); }

void lcd_off() { lcd_instruction(lcd_display_off); }

void lcd_show(const char* text, int32_t len) {
  for (int32_t i = 0; i < len; ++i) {
    int32_t address = i <= lcd_line1_last ? i : (i + 40) & 0x7F;  // position 24 is the start of line 2
    int32_t set_address = lcd_set_address | address;
    if (lcd_cursor != set_address) {
      lcd_cursor = set_address;
      lcd_instruction(static_cast<uint8_t>(set_address));
    }
    panel_cycle(panel_lcd_data, static_cast<uint8_t>(text[i]));
    delay_us(40);
    lcd_cursor = lcd_cursor + 1;
  }
}
