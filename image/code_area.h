// The code area: its directory, its listing, and its stream produced one sector at a time.
#pragma once

#include <stdint.h>

#include "board/flash_map.h"
#include "image.h"

constexpr uint32_t sector_buffer_size = flash_sector_size;  // the staging buffer holds one 64 KiB sector

// One directory entry, stored little-endian byte for byte in the flash.
struct code_dir_entry {
  uint8_t load_addr[4];
  uint8_t padded_size[4];
  uint8_t flash_offset[4];
};
static_assert(sizeof(code_dir_entry) == 12, "a directory entry takes 12 bytes");

struct code_directory_t {
  code_dir_entry entry[code_section_count];
};
static_assert(sizeof(code_directory_t) == code_directory_size, "the code directory takes 48 bytes");

// The end code_image_size gives for a code area whose end does not fit in 32 bits; real ends are multiples of 16.
constexpr uint32_t code_end_unrepresentable = 0xFFFFFFFF;

extern code_directory_t code_directory;

// Staging shared by every area update.
extern uint32_t sector_buffer;  // address of the 64 KiB staging buffer
extern uint32_t write_source;   // address of the data for the next sector write
extern uint32_t stage_base;     // start of the data being staged
extern uint32_t stage_used;     // bytes of it already handed to sector writes

// Code stream position.
extern uint32_t code_index;    // code sections whose stream has begun, 0 to 4
extern uint32_t code_current;  // address of the record being streamed
extern uint32_t code_src;      // position in its stream of the next byte to copy
extern uint32_t code_left;     // bytes of the current section's stream not yet copied

uint32_t padded_size(uint32_t size);  // size rounded up to a multiple of 16
uint32_t code_image_size();           // prints the code-area listing; the flash offset of its end (or
                                      // code_end_unrepresentable); halts on a missing section
void build_code_directory();          // fills code_directory from the four sections
void fill_code_buffer(uint32_t n);    // writes the next n bytes of the code stream at write_source
bool code_stream_done();              // the stream has been handed out but for sections without bytes
void next_sector_source(uint32_t n);  // write_source = stage_base + stage_used; stage_used += n
