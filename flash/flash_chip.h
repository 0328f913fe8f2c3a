// The flash chip: identification, geometry, and the erase and program primitives with completion polling.
#pragma once

#include <stdint.h>

constexpr uint32_t flash_tag_end = 0xFFFFFFFF;  // tag of the terminator entry of flash_types
constexpr uint16_t flash_erased_word = 0xFFFF;

// One entry of the device table.
struct flash_type {
  uint32_t tag;
  int32_t sector_count;
  uint32_t size_kib;
  uint8_t device_code;
  const uint32_t* sector_offsets;  // sector_count + 1 ascending byte offsets from flash_base
};

constexpr uint32_t flash_type_count = 2;
extern const flash_type flash_types[flash_type_count];

// Poll modes.
constexpr uint32_t poll_program = 0;
constexpr uint32_t poll_erase = 2;

using poll_fn = uint32_t (*)(uint32_t mode, uint32_t addr, uint16_t expected);

extern const flash_type* current_flash;
extern uint32_t flash_device_id;
extern uint32_t flash_maker_id;
extern poll_fn poll_routine;
extern uint32_t unlock_addr1;
extern uint32_t unlock_addr2;
extern uint32_t command_addr;

void flash_bus_write(uint32_t addr, uint32_t value);  // one 16-bit write of the low half of value
uint16_t flash_bus_read(uint32_t addr);               // one 16-bit read
void flash_autoselect();                              // the three autoselect command cycles
void flash_reset();                                   // back to read-array mode
void flash_read_ids();                                // reads the device word, then the maker word
void flash_detect();  // selects current_flash and poll_routine; error_code 12 when unknown
void flash_set_cmd_addrs();                           // sets the program command addresses

uint32_t flash_write_word(uint32_t addr, uint16_t value);  // programs one word; the poll result, also in error_code
// Programs size bytes from addr on as little-endian words, to the first failure; its result, also in error_code.
uint32_t flash_write_words(uint32_t addr, const uint8_t* bytes, uint32_t size);
void flash_erase_start(int32_t index);                     // blank check, then the erase command; 26 on a bad index
uint32_t flash_erase_wait(int32_t index);                  // polls the erase to its end; the result, also in error_code
void flash_erase_sector(int32_t index);                    // flash_erase_start, then flash_erase_wait
uint32_t poll_data(uint32_t mode, uint32_t addr, uint16_t expected);  // data polling on DQ7 with DQ5 time limit

uint32_t sector_start(int32_t index);  // byte offset of the sector's first byte
uint32_t sector_end(int32_t index);    // byte offset past the sector's last byte
