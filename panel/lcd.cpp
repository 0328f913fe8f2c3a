#include "panel/lcd.h"

#include "board/board.h"

PROGRAM_STATE int32_t lcd_cursor;

void lcd_init() {}
void lcd_on() {}
void lcd_off() {}
void lcd_show(const char*, int32_t) {}
