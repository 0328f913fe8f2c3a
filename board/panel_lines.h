// The front panel's bus lines as the program drives them through the register bank (board/address_map.h):
// the strobe of register 0x02 and bits 7-12 of register 0x08, with the select words of the devices and key rows.
#pragma once

#include <stdint.h>

constexpr uint16_t panel_strobe_bit = 0x0002;  // register 0x02, bit 1: one pulse per phase of a bus cycle

// Register 0x08.
constexpr unsigned panel_reset_line = 7;        // resets the bus interface while 1
constexpr unsigned panel_wr_n_line = 8;         // write strobe, active low
constexpr unsigned panel_sel_n_first_line = 9;  // select lines 9-11, active low, one at a time
constexpr unsigned panel_rs_rd_n_line = 12;     // display register select on a write; key row read strobe, active low
constexpr uint16_t panel_reset_bit = 1u << panel_reset_line;
constexpr uint16_t panel_wr_n_bit = 1u << panel_wr_n_line;
constexpr uint16_t panel_rs_rd_n_bit = 1u << panel_rs_rd_n_line;
constexpr uint16_t panel_lines_mask = 0x1F80;   // bits 7-12; a select step leaves the others as they are
constexpr uint16_t panel_lines_idle = 0x1F00;   // every line inactive

// Select words: a select sequence is the word, the word with its strobe line low, the word again, idle.
constexpr uint16_t panel_select_led = 0x1B00;              // LED latch (write strobe)
constexpr uint16_t panel_select_lcd_instruction = 0x0700;  // display, instruction register (write strobe)
constexpr uint16_t panel_select_lcd_data = 0x1700;         // display, data register (write strobe)
constexpr uint16_t panel_select_rows[3] = {0x1D00, 0x1B00, 0x1700};  // key rows 0-2 (read strobe)
