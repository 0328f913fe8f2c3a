// The character display: front-panel initialisation, on, off, and texts from the start of line 1.
#pragma once

#include <stdint.h>

constexpr int32_t lcd_text_length = 16;

extern int32_t lcd_cursor;  // the set-address byte matching the controller's address counter, -1 after lcd_init

void lcd_init();                              // panel registers, LED latch and display controller
void lcd_on();                                // display on
void lcd_off();                               // display off, contents kept
void lcd_show(const char* text, int32_t len); // writes len characters from position 0
