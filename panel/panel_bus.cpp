/*
 * Moves bytes to the panel devices and samples the keys by stepping the lines of 16-bit board
 * registers. panel_cycle is the complete transaction and uses the strobe and the two select
 * sequences in a fixed order. The select and strobe steps take the bits they must keep from
 * panel_shadow, not from the hardware, so the copies have to match the registers before the first
 * cycle.
 */
#include "panel/panel_bus.h"

#include "board/board.h"
#include "board/panel_lines.h"
#include "runtime/timer.h"

PROGRAM_STATE uint16_t panel_shadow[panel_bank_size / 2];
PROGRAM_STATE uint8_t key_ring[key_row_count];
PROGRAM_STATE int32_t key_ring_pos;

// Four words of register 0x08 per write target: select, strobe, select, idle.
constexpr uint16_t write_strobed(uint16_t select) { return static_cast<uint16_t>(select & ~panel_wr_n_bit); }
// A target's words start at target * 4, so target 2 begins at index 8 and targets above 3 are out
// of range.
constexpr uint16_t write_select_table[16] = {
    panel_select_led, write_strobed(panel_select_led), panel_select_led, panel_lines_idle,  // 0: LED latch
    // 1: unused, drives the same lines as 0
    panel_select_led, write_strobed(panel_select_led), panel_select_led, panel_lines_idle,
    panel_select_lcd_instruction, write_strobed(panel_select_lcd_instruction), panel_select_lcd_instruction,
    panel_lines_idle,  // 2: display instruction register
    panel_select_lcd_data, write_strobed(panel_select_lcd_data), panel_select_lcd_data,
    panel_lines_idle,  // 3: display data register
};

// Four words of register 0x08 per key row.
constexpr uint16_t read_strobed(uint16_t select) { return static_cast<uint16_t>(select & ~panel_rs_rd_n_bit); }
constexpr uint16_t read_select_table[12] = {
    panel_select_rows[0], read_strobed(panel_select_rows[0]), panel_select_rows[0], panel_lines_idle,  // row 0
    panel_select_rows[1], read_strobed(panel_select_rows[1]), panel_select_rows[1], panel_lines_idle,  // row 1
    panel_select_rows[2], read_strobed(panel_select_rows[2]), panel_select_rows[2], panel_lines_idle,  // row 2
};

// A select step replaces only the bus lines of register 0x08.
constexpr uint16_t select_keep_mask = static_cast<uint16_t>(~panel_lines_mask);

void panel_write(uint32_t offset, uint16_t value) {
  // Registers are 16 bits wide, so offset 0x08 has its copy at index 4. A direct board_write16
  // leaves the copy stale, and the next select step would then restore old bits.
  panel_shadow[offset / 2] = value;
  board_write16(panel_base + offset, value);
}

void panel_strobe() {
  uint16_t copy = panel_shadow[panel_reg_strobe / 2];
  // The pulse bypasses panel_write so that the copy stays free of it and can end the pulse.
  board_write16(panel_base + panel_reg_strobe, copy | panel_strobe_bit);
  board_write16(panel_base + panel_reg_strobe, copy);
}

static void panel_select(const uint16_t* words) {
  for (uint32_t i = 0; i < 4; ++i) {
    uint16_t copy = panel_shadow[panel_reg_select / 2];
    panel_write(panel_reg_select, (copy & select_keep_mask) | words[i]);
  }
}

void panel_select_write(uint32_t target) { panel_select(&write_select_table[target * 4]); }

void panel_select_read(uint32_t row) { panel_select(&read_select_table[row * 4]); }

void panel_cycle(uint32_t target, uint32_t value) {
  // The row is held in p for the whole cycle, so the keys read at the end are stored under the row
  // selected at the start.
  int32_t p = key_ring_pos;
  panel_strobe();
  panel_select_read(static_cast<uint32_t>(p));
  board_write16(panel_base + panel_reg_data, static_cast<uint16_t>(value & 0xFF));
  delay_us(40);
  panel_strobe();
  panel_select_write(target);
  key_ring[p] = static_cast<uint8_t>(board_read16(panel_base + panel_reg_keys) & 0xFF);
  // Rows go 0, 1, 2, 0, so three cycles refresh the whole ring. Keys are sampled only as a side
  // effect of writes.
  key_ring_pos = (p + 1) % static_cast<int32_t>(key_row_count);
}
