#include "panel/panel_bus.h"

#include "board/board.h"

PROGRAM_STATE uint16_t panel_shadow[panel_bank_size / 2];
PROGRAM_STATE uint8_t key_ring[key_row_count];
PROGRAM_STATE int32_t key_ring_pos;

void panel_write(uint32_t, uint16_t) {}
void panel_strobe() {}
void panel_select_write(uint32_t) {}
void panel_select_read(uint32_t) {}
void panel_cycle(uint32_t, uint32_t) {}
