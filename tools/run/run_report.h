// What a run on the simulated board did: per-sector figures, the JSON report and the closing summary.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sim/board/simulated_board.h"

namespace flashup {

struct SectorStats {
  uint32_t erased = 0;               // erase commands the chip received
  uint32_t erase_skipped_blank = 0;  // erases announced but skipped, the sector being blank
  uint32_t written = 0;              // sector writes
  uint32_t verify_failures = 0;      // verifies that found a difference
};

// The facts of a run that the board itself does not hold.
struct RunFacts {
  std::string image;
  std::string engine = "host";
  std::string timing = "typical";     // the devices' timing profile
  uint32_t load_addr = 0;
  uint32_t status_word = 0;
  sim::RunEnd end;
  uint32_t error_code = 0;
  double host_time_s = 0;
  std::optional<double> cpu_time_s;   // the program's own time on the board's core (arm engine), beside the devices'
  std::vector<uint8_t> flash_before;  // the chip's contents when the run began
  nlohmann::json engine_figures;      // figures only one engine has (instructions, stack, ...)
};

std::map<int, SectorStats> sector_stats(const sim::Board& board);  // per sector index, from the console and the chip
std::vector<int> changed_sectors(const std::vector<uint8_t>& before,
                                 std::span<const uint8_t> after);           // sectors whose bytes differ
nlohmann::json run_report(const sim::Board& board, const RunFacts& facts);  // the report `run --report` writes
std::string run_summary(const sim::Board& board, const RunFacts& facts);    // the lines printed when a run ends
bool run_passed(const sim::Board& board, const RunFacts& facts);  // reached "CODE OK" without breaking a device rule

}  // namespace flashup
