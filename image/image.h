// The update image: ELF32 header checks, the section list and the section listing.
#pragma once

#include <stdint.h>

constexpr uint32_t section_name_size = 36;  // a name of up to 35 characters and its NUL
constexpr uint32_t section_header_size = 40;

// Byte order of the image's ELF header fields (EI_DATA).
constexpr uint32_t image_little_endian = 1;
constexpr uint32_t image_big_endian = 2;

// One named section of the update image, laid out as on the board (52 bytes).
struct image_section {
  char name[section_name_size];
  uint32_t next;       // address of the next record of section_list, 0 at the end
  uint32_t load_addr;  // sh_addr
  uint32_t size;       // sh_size
  uint32_t data;       // address of the section's contents: image + sh_offset
};
static_assert(sizeof(image_section) == 52, "image_section takes 52 bytes, as on the board");

extern uint32_t section_list;  // address of the newest record, 0 when empty
extern uint32_t image_endian;  // EI_DATA of the image: 2 big-endian, anything else little-endian

int32_t parse_update_image(uint32_t image);     // checks the header, builds section_list, prints the listing; 1 or 0
image_section* find_section(const char* name);  // the newest record with exactly this name, or null
uint32_t find_section_addr(const char* name);   // the pool address of that record, 0 when there is none
uint32_t image_read32(uint32_t addr);           // a 4-byte image field in the image's byte order
uint32_t image_read16(uint32_t addr);           // a 2-byte image field in the image's byte order
image_section* section_at(uint32_t addr);       // the record stored at a pool address
