#include "flash/flash_chip.h"

#include "board/board.h"
#include "panel/error_report.h"

const flash_type flash_types[flash_type_count] = {};
PROGRAM_STATE const flash_type* current_flash;
PROGRAM_STATE uint32_t flash_device_id;
PROGRAM_STATE uint32_t flash_maker_id;
PROGRAM_STATE poll_fn poll_routine;
PROGRAM_STATE uint32_t unlock_addr1;
PROGRAM_STATE uint32_t unlock_addr2;
PROGRAM_STATE uint32_t command_addr;

void flash_bus_write(uint32_t addr, uint32_t value) { board_write16(addr, value & 0xFFFF); }
uint16_t flash_bus_read(uint32_t addr) { return board_read16(addr); }
void flash_autoselect() {}
void flash_reset() {}
void flash_read_ids() {}
void flash_detect() {}
void flash_set_cmd_addrs() {}
uint32_t flash_write_word(uint32_t, uint16_t) { return 0; }
void flash_erase_start(int32_t) {}
uint32_t flash_erase_wait(int32_t) { return 0; }
void flash_erase_sector(int32_t) {}
uint32_t poll_data(uint32_t, uint32_t, uint16_t) { return 0; }
uint32_t sector_start(int32_t) { return 0; }
uint32_t sector_end(int32_t) { return 0; }
