#include "flash/flash_chip.h"

#include "board/board.h"
#include "board/flash_map.h"
#include "runtime/errors.h"

namespace {

// Physical addresses of the unlock words 0x5555 and 0x2AAA (flash word w sits at flash_base + 2w).
constexpr uint32_t unlock_word1_addr = flash_base + 2 * 0x5555;
constexpr uint32_t unlock_word2_addr = flash_base + 2 * 0x2AAA;

constexpr uint16_t cmd_unlock1 = 0x00AA;
constexpr uint16_t cmd_unlock2 = 0x0055;
constexpr uint16_t cmd_autoselect = 0x0090;
constexpr uint16_t cmd_program = 0x00A0;
constexpr uint16_t cmd_erase_setup = 0x0080;
constexpr uint16_t cmd_sector_erase = 0x0030;
constexpr uint16_t cmd_reset = 0x00F0;

constexpr uint16_t dq7 = 0x80;
constexpr uint16_t dq5 = 0x20;

// The board's bottom-boot chip (board/flash_map.h), as the device table's sector offsets.
constexpr int32_t bottom_boot_sectors = flash_sector_count;

struct offset_table {
  uint32_t offsets[bottom_boot_sectors + 1];
};

constexpr offset_table make_bottom_boot_offsets() {
  offset_table table{};
  for (int32_t k = 0; k <= bottom_boot_sectors; ++k) table.offsets[k] = flash_sector_start(k);
  return table;
}

constexpr offset_table bottom_boot_offsets = make_bottom_boot_offsets();

}  // namespace

constexpr flash_type flash_types[flash_type_count] = {
    {14, bottom_boot_sectors, flash_size / 1024, 0x5F, bottom_boot_offsets.offsets},
    {flash_tag_end, 0, 0, 0x00, nullptr},
};

PROGRAM_STATE const flash_type* current_flash;
PROGRAM_STATE uint32_t flash_device_id;
PROGRAM_STATE uint32_t flash_maker_id;
PROGRAM_STATE poll_fn poll_routine;
PROGRAM_STATE uint32_t unlock_addr1;
PROGRAM_STATE uint32_t unlock_addr2;
PROGRAM_STATE uint32_t command_addr;

void flash_bus_write(uint32_t addr, uint32_t value) { board_write16(addr, static_cast<uint16_t>(value & 0xFFFF)); }

uint16_t flash_bus_read(uint32_t addr) { return board_read16(addr); }

void flash_autoselect() {
  flash_bus_write(unlock_word1_addr, cmd_unlock1);
  flash_bus_write(unlock_word2_addr, cmd_unlock2);
  flash_bus_write(unlock_word1_addr, cmd_autoselect);
}

void flash_reset() { flash_bus_write(flash_base, cmd_reset); }

void flash_read_ids() {
  flash_autoselect();
  flash_device_id = flash_bus_read(flash_base + 2) & 0xFF;
  flash_reset();
  flash_autoselect();
  flash_maker_id = flash_bus_read(flash_base) & 0xFF;
  flash_reset();
}

void flash_detect() {
  error_code = 0;
  flash_read_ids();
  // The terminator is examined last and becomes current_flash when nothing matched.
  for (uint32_t i = 0; i < flash_type_count; ++i) {
    current_flash = &flash_types[i];
    if (current_flash->device_code == flash_device_id) break;
  }
  if (current_flash->tag == flash_tag_end) {
    error_code = err_unknown_device;
    return;
  }
  poll_routine = poll_data;
}

void flash_set_cmd_addrs() {
  unlock_addr1 = unlock_word1_addr;
  unlock_addr2 = unlock_word2_addr;
  command_addr = unlock_word1_addr;
}

namespace {

// One word program: the command cycles, the word, then the poll. error_code takes the result but is written
// only when it changes, so that programming a run of words stores no program state per word.
[[gnu::always_inline]] inline uint32_t program_word(uint32_t addr, uint16_t value) {
  flash_bus_write(unlock_addr1, cmd_unlock1);
  flash_bus_write(unlock_addr2, cmd_unlock2);
  flash_bus_write(command_addr, cmd_program);
  flash_bus_write(addr, value);
  uint32_t result = poll_routine(poll_program, addr, value);
  if (error_code != result) error_code = result;
  return result;
}

}  // namespace

uint32_t flash_write_word(uint32_t addr, uint16_t value) { return program_word(addr, value); }

uint32_t flash_write_words(uint32_t addr, const uint8_t* bytes, uint32_t size) {
  // The loop keeps its registers across words: no call per word, so no register saves on the stack per word.
  for (uint32_t o = 0; o < size; o += 2) {
    uint32_t result = program_word(addr + o, static_cast<uint16_t>(bytes[o] | (bytes[o + 1] << 8)));
    if (result != 0) return result;
  }
  return 0;
}

void flash_erase_start(int32_t index) {
  if (index < 0 || index >= current_flash->sector_count) {
    error_code = err_bad_sector;
    return;
  }
  uint32_t end = sector_end(index);
  uint32_t offset = sector_start(index);
  while (offset < end && flash_bus_read(flash_base + offset) == flash_erased_word) offset += 2;
  if (offset == end) return;  // already erased

  flash_bus_write(unlock_word1_addr, cmd_unlock1);
  flash_bus_write(unlock_word2_addr, cmd_unlock2);
  flash_bus_write(unlock_word1_addr, cmd_erase_setup);
  flash_bus_write(unlock_word1_addr, cmd_unlock1);
  flash_bus_write(unlock_word2_addr, cmd_unlock2);
  flash_bus_write(flash_base + sector_start(index), cmd_sector_erase);
}

uint32_t flash_erase_wait(int32_t index) {
  uint32_t result = poll_routine(poll_erase, flash_base + sector_start(index), flash_erased_word);
  error_code = result;
  return result;
}

void flash_erase_sector(int32_t index) {
  flash_erase_start(index);
  if (error_code != 0) return;
  flash_erase_wait(index);
}

namespace {

// Data polling for a word program: DQ7 reads the complement of the data's bit 7 until the word is written.
uint32_t poll_program_done(uint32_t addr, uint16_t expected) {
  for (;;) {
    uint16_t w = flash_bus_read(addr);
    if ((w & dq7) == (expected & dq7)) {
      if (flash_bus_read(addr) == expected) return 0;
      flash_reset();
      return err_program_bad;
    }
    if ((w & dq5) == 0) continue;
    // The chip's time limit passed: one more look decides whether it finished after all.
    if ((flash_bus_read(addr) & dq7) != (expected & dq7)) {
      flash_reset();
      return err_program_failed;
    }
    if (flash_bus_read(addr) == expected) return 0;
    flash_reset();
    return err_program_bad_late;
  }
}

// Data polling for a sector erase: DQ7 reads 0 until the sector is erased.
uint32_t poll_erase_done(uint32_t addr, uint16_t expected) {
  for (;;) {
    uint16_t w = flash_bus_read(addr);
    if ((w & dq7) != 0) {
      if (flash_bus_read(addr) == expected) return 0;
      flash_reset();
      return err_erase_bad;
    }
    if ((w & dq5) == 0) continue;
    if ((flash_bus_read(addr) & dq7) == 0) {
      flash_reset();
      return err_erase_failed;
    }
    if (flash_bus_read(addr) == expected) return 0;
    flash_reset();
    return err_erase_bad_late;
  }
}

}  // namespace

uint32_t poll_data(uint32_t mode, uint32_t addr, uint16_t expected) {
  if (mode == poll_program) return poll_program_done(addr, expected);
  if (mode == 1 || mode == poll_erase) return poll_erase_done(addr, expected);
  return 0;
}

uint32_t sector_start(int32_t index) { return current_flash->sector_offsets[index]; }

uint32_t sector_end(int32_t index) { return current_flash->sector_offsets[index + 1]; }
