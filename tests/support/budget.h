// Board time for the runs the tests make: each run gets a budget sized to what it does, so that a program that
// hangs (a poll that never ends) fails its test within seconds of host time, with the run's timeout as the
// message, instead of running on to the tools' default hour.
#pragma once

#include "sim/board/simulated_board.h"

namespace fixture {

constexpr double short_run_s = 10;   // a call into the program or a whole update of a small image (about 2 s)
constexpr double fault_run_s = 30;   // a few sector operations, one of them run out to the chip's time limit
constexpr double update_run_s = 120;  // a whole update of up to the sample image's size (about 40 s)

// These settings with a budget of this many seconds of board time.
inline sim::BoardSettings budgeted(double seconds, sim::BoardSettings settings = {}) {
  settings.budget_ns = static_cast<uint64_t>(seconds * 1e9);
  return settings;
}

}  // namespace fixture
