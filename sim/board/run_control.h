// How a run on the simulated board ends: its outcome and the details of that moment, and the device rules it broke.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sim/board/violations.h"

namespace sim {

enum class Outcome {
  returned,        // the entry returned to the loader
  reset,           // the program reset the CPU
  halt,            // the endless blink of a failure
  idle,            // an endless loop that does nothing
  code_ok,         // the final LED cycle under "CODE OK"
  dll_lan_failed,  // the final LED cycle under "DLL_LAN FAILED"
  timeout,         // the budget of board time ran out first
  power_cut,       // a power cut injected into the flash chip
  bus_error,       // an access no device answers, or one a device refuses
  crash,           // the emulated CPU faulted
};

std::string_view outcome_name(Outcome outcome);  // the outcome's name as reports use it
bool reached_code_ok(Outcome outcome);           // the outcomes of a run that got to "CODE OK"

struct RunEnd {
  Outcome outcome = Outcome::returned;
  std::string detail;   // what happened, for bus errors and crashes
  uint32_t value = 0;   // the entry's result for `returned`
};

class RunControl {
 public:
  void end(Outcome outcome, std::string detail = {}, uint32_t value = 0);  // the first end counts
  bool ended() const { return end_.has_value(); }
  const std::optional<RunEnd>& result() const { return end_; }
  ViolationLog& violations() { return violations_; }  // the device rules the run broke so far
  const ViolationLog& violations() const { return violations_; }

 private:
  std::optional<RunEnd> end_;
  ViolationLog violations_;
};

}  // namespace sim
