// The panel bus: one byte to a panel device per cycle, with a key row sampled in the same cycle.
#pragma once

#include <stdint.h>

// Write targets.
constexpr uint32_t panel_led = 0;
constexpr uint32_t panel_lcd_instruction = 2;
constexpr uint32_t panel_lcd_data = 3;

constexpr uint32_t key_row_count = 3;

extern uint16_t panel_shadow[];        // copies of the panel registers, indexed by offset / 2
extern uint8_t key_ring[key_row_count];
extern int32_t key_ring_pos;

void panel_write(uint32_t offset, uint16_t value);  // writes a panel register and its copy
void panel_strobe();                                // one strobe pulse on register 0x02
void panel_select_write(uint32_t target);           // the four-word write-select sequence
void panel_select_read(uint32_t row);               // the four-word read-select sequence
void panel_cycle(uint32_t target, uint32_t value);  // one bus cycle: value to target, one key row sampled
