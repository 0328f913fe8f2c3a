// The code area: its directory, its listing, and its stream produced one sector at a time.
#pragma once

#include <stdint.h>

#include "image.h"

constexpr uint32_t code_area_offset = 0x20000;  // flash offset of sector 9, the code area's start
constexpr int32_t code_first_sector = 9;
constexpr uint32_t code_section_count = 4;
constexpr uint32_t code_pad_unit = 16;           // every code section is padded to a multiple of this
constexpr uint32_t sector_buffer_size = 0x10000;

extern const char* const code_sections[code_section_count];  // ".uboot", ".linux", ".rom", ".info"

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
static_assert(sizeof(code_directory_t) == 48, "the code directory takes 48 bytes");

constexpr uint32_t code_stream_start = code_area_offset + sizeof(code_directory_t);  // flash offset of .uboot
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
