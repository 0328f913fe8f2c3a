#include "panel/panel_bus.h"

#include "board/board.h"
#include "runtime/timer.h"

PROGRAM_STATE uint16_t panel_shadow[panel_bank_size / 2];
PROGRAM_STATE uint8_t key_ring[key_row_count];
PROGRAM_STATE int32_t key_ring_pos;

// Four words of register 0x08 per write target: select, strobe, select, idle.
constexpr uint16_t write_select_table[16] = {
    0x1B00, 0x1A00, 0x1B00, 0x1F00,  // 0: LED latch
    0x1B00, 0x1A00, 0x1B00, 0x1F00,  // 1: unused, drives the same lines as 0
    0x0700, 0x0600, 0x0700, 0x1F00,  // 2: display instruction register
    0x1700, 0x1600, 0x1700, 0x1F00,  // 3: display data register
};

// Four words of register 0x08 per key row.
constexpr uint16_t read_select_table[12] = {
    0x1D00, 0x0D00, 0x1D00, 0x1F00,  // row 0
    0x1B00, 0x0B00, 0x1B00, 0x1F00,  // row 1
    0x1700, 0x0700, 0x1700, 0x1F00,  // row 2
};

// Bits 7-12 of register 0x08 are the bus lines; a select step replaces only those.
constexpr uint16_t select_keep_mask = 0xE07F;
constexpr uint16_t strobe_bit = 0x0002;

void panel_write(uint32_t offset, uint16_t value) {
  panel_shadow[offset / 2] = value;
  board_write16(panel_base + offset, value);
}

void panel_strobe() {
  uint16_t copy = panel_shadow[panel_reg_strobe / 2];
  board_write16(panel_base + panel_reg_strobe, copy | strobe_bit);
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
  int32_t p = key_ring_pos;
  panel_strobe();
  panel_select_read(static_cast<uint32_t>(p));
  board_write16(panel_base + panel_reg_data, static_cast<uint16_t>(value & 0xFF));
  delay_us(40);
  panel_strobe();
  panel_select_write(target);
  key_ring[p] = static_cast<uint8_t>(board_read16(panel_base + panel_reg_keys) & 0xFF);
  key_ring_pos = (p + 1) % static_cast<int32_t>(key_row_count);
}
