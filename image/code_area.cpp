#include "image/code_area.h"

#include "board/board.h"

const char* const code_sections[code_section_count] = {".uboot", ".linux", ".rom", ".info"};
PROGRAM_STATE code_directory_t code_directory;
PROGRAM_STATE uint32_t sector_buffer;
PROGRAM_STATE uint32_t write_source;
PROGRAM_STATE uint32_t stage_base;
PROGRAM_STATE uint32_t stage_used;
PROGRAM_STATE uint32_t code_index;
PROGRAM_STATE uint32_t code_left;

uint32_t padded_size(uint32_t size) { return (size + 15) & ~uint32_t{15}; }
uint32_t code_image_size() { return 0; }
void build_code_directory() {}
void fill_code_buffer(uint32_t) {}
bool code_stream_done() { return true; }
void next_sector_source(uint32_t n) {
  write_source = stage_base + stage_used;
  stage_used += n;
}
