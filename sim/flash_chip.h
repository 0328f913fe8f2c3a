// The simulated NOR flash chip: 4 MiB on a 16-bit bus, AMD-style command set, with timing and faults.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "sim/clock.h"
#include "sim/device.h"
#include "sim/run_control.h"

namespace sim {

constexpr uint32_t flash_size = 0x400000;

// Typical times of the chip's operations, and its internal time limits.
struct FlashTiming {
  uint64_t bus_cycle_ns = 90;
  uint64_t word_program_ns = 7'000;
  uint64_t sector_erase_ns = 700'000'000;
};

// A fault injected into the chip for one run.
struct FlashFault {
  std::string spec;  // as given on the command line
};

struct FlashSettings {
  uint16_t maker_id = 0x0001;
  uint16_t device_id = 0x225F;
  FlashTiming timing;
  std::vector<FlashFault> faults;
  uint64_t seed = 1;
};

struct FlashCounters {
  uint64_t reads = 0;
  uint64_t word_programs = 0;
  uint64_t erase_commands = 0;
  uint64_t busy_ns = 0;
  std::vector<uint32_t> erase_cycles;  // per sector
};

class FlashChip : public Device {
 public:
  FlashChip(Clock& clock, RunControl& run, FlashSettings settings);
  uint32_t read(uint32_t addr, unsigned width) override;
  void write(uint32_t addr, unsigned width, uint32_t value) override;

  std::span<const uint8_t> contents() const { return contents_; }  // byte k = flash offset k
  std::span<uint8_t> contents() { return contents_; }
  const FlashCounters& counters() const { return counters_; }

 private:
  Clock& clock_;
  RunControl& run_;
  FlashSettings settings_;
  std::vector<uint8_t> contents_;
  FlashCounters counters_;
};

}  // namespace sim
