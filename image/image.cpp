#include "image/image.h"

#include "board/board.h"

PROGRAM_STATE uint32_t section_list;
PROGRAM_STATE uint32_t image_endian = 1;

int32_t parse_update_image(uint32_t) { return 0; }
image_section* find_section(const char*) { return nullptr; }
uint32_t image_read32(uint32_t) { return 0; }
uint32_t image_read16(uint32_t) { return 0; }
image_section* section_at(uint32_t addr) { return reinterpret_cast<image_section*>(board_ram(addr, sizeof(image_section))); }
