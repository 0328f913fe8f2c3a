/*
 * Builds small update images out of patterned sections, and gets the flash an image leaves by
 * running it on a simulated board. The campaign pair comes from these two functions and is kept
 * for the life of the process, so its simulated update runs once however many tests ask for it.
 */
#include "tests/support/flash_fixture.h"

#include <algorithm>
#include <stdexcept>

#include "board/address_map.h"
#include "sim/board/simulated_board.h"
#include "sim/engines/host_engine.h"
#include "tests/support/elf_fixture.h"
#include "tools/image/image_builder.h"

namespace fixture {

std::vector<uint8_t> small_update_image(uint32_t seed, uint32_t rom_size) {
  std::vector<ElfSection> s;
  // Each patterned section has a seed of its own: seed 1 uses 10 to 14 and seed 2 uses 20 to 24,
  // so two images share no pattern seed.
  s.push_back({".boot", flashup::payload_contents(".boot", pattern(0x2FC0, 10 * seed))});
  s.push_back({".fpga", flashup::payload_contents(".fpga", pattern(0x3C0, 10 * seed + 1))});
  s.push_back({".uboot", pattern(0x800, 10 * seed + 2), 0x00100000});
  s.push_back({".linux", pattern(0x4000, 10 * seed + 3), 0x00008000});
  s.push_back({".rom", pattern(rom_size, 10 * seed + 4), 0x00800000});
  s.push_back({".info", flashup::default_info()});
  return build_elf({.sections = s}).bytes;
}

std::vector<uint8_t> flash_after_update(const std::vector<uint8_t>& image, std::vector<uint8_t> flash) {
  sim::Board board;
  // A given flash must be no longer than the board's; a shorter one replaces only the start of the
  // contents.
  if (!flash.empty()) std::ranges::copy(flash, board.flash().contents().begin());
  board.load(default_image_addr, image);
  sim::RunEnd end = sim::run_program(board, default_image_addr);
  if (!sim::reached_code_ok(end.outcome)) throw std::runtime_error("the fixture's update did not reach CODE OK");
  return {board.flash().contents().begin(), board.flash().contents().end()};
}

const std::vector<uint8_t>& campaign_image() {
  static const std::vector<uint8_t> image = small_update_image(1);
  return image;
}

const std::vector<uint8_t>& campaign_old_flash() {
  static const std::vector<uint8_t> flash = flash_after_update(small_update_image(2, 0x300));
  return flash;
}

}  // namespace fixture
