// What a run on the simulated board did: per-sector figures, the JSON report and the closing summary.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sim/devices/timing_profile.h"
#include "sim/board/simulated_board.h"

namespace flashup {

// One sector's figures of a run, from the flash chip's counters (sim/nor/nor_flash.h).
struct SectorStats {
  uint32_t erased = 0;               // erase commands the chip received
  uint32_t erase_skipped_blank = 0;  // blank checks that found the sector erased: no erase command needed
  uint32_t written = 0;              // sector writes: first word programs since the sector's erase
  uint32_t verify_failures = 0;      // erases of a sector written since its last erase: rewrites after a failed verify
};

// The facts of a run that the board itself does not hold.
struct RunFacts {
  std::string image;  // the image as the user named it
  std::string image_sha256;
  std::string flash;  // the flash file as the user named it; empty: none
  std::string engine = "host";
  std::string timing = "typical";     // the devices' timing profile
  uint32_t load_addr = 0;
  uint32_t status_word = 0;
  std::vector<std::string> faults;  // the --fault specifications as given
  uint64_t seed = 1;
  double budget_s = 0;
  bool exact_polls = false;   // --exact-polls: no time jump in poll loops
  uint32_t display_khz = sim::display_nominal_khz;  // the display controller's oscillator the run used
  sim::RunEnd end;
  uint32_t error_code = 0;
  double host_time_s = 0;
  std::optional<double> cpu_time_s;   // the program's own time on the board's core (arm engine), beside the devices'
  std::vector<uint8_t> flash_before;  // the chip's contents when the run began
  nlohmann::json engine_figures;      // figures only one engine has (instructions, stack, ...)
};

std::map<int, SectorStats> sector_stats(const sim::Board& board);  // per sector index, from the flash chip's counters
std::vector<int> changed_sectors(const std::vector<uint8_t>& before,
                                 std::span<const uint8_t> after);           // sectors whose bytes differ
nlohmann::json run_report(const sim::Board& board, const RunFacts& facts);  // the report `run --report` writes
                                                                            // (docs/schema/run.json)
std::string run_summary(const sim::Board& board, const RunFacts& facts);    // the lines printed when a run ends
bool run_passed(const sim::Board& board, const RunFacts& facts);  // reached "CODE OK" without breaking a device rule

}  // namespace flashup
