/*
 * Serves 16-bit aligned bus accesses to a byte array that starts as 0xFF throughout, charging one
 * bus cycle of simulated time for each access it accepts.
 */
#include "sim/flash_chip.h"

#include "board/address_map.h"
#include "sim/peripherals.h"

namespace sim {

FlashChip::FlashChip(Clock& clock, RunControl& run, FlashSettings settings)
    : clock_(clock), run_(run), settings_(std::move(settings)), contents_(flash_size, 0xFF) {}

uint32_t FlashChip::read(uint32_t addr, unsigned width) {
  // A refused access ends the run before the clock or the read counter moves.
  if (width != 2 || (addr & 1) != 0) {
    run_.end(Outcome::bus_error, "flash: " + access_text("read", addr, width) + " is not a 16-bit access");
    return 0;
  }
  clock_.advance(settings_.timing.bus_cycle_ns);
  ++counters_.reads;
  uint32_t o = addr - flash_base;
  // The byte at the even offset is the low half: 0x34, 0x12 reads as 0x1234.
  return contents_[o] | (contents_[o + 1] << 8);
}

void FlashChip::write(uint32_t addr, unsigned width, uint32_t) {
  if (width != 2 || (addr & 1) != 0) {
    run_.end(Outcome::bus_error, "flash: " + access_text("write", addr, width) + " is not a 16-bit access");
    return;
  }
  clock_.advance(settings_.timing.bus_cycle_ns);
}

}  // namespace sim
