/*
 * Gives outcomes their report names, picks those past "CODE OK", and keeps the end of a run.
 */
#include "sim/board/run_control.h"

namespace sim {

std::string_view outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::returned: return "returned";
    case Outcome::reset: return "reset";
    case Outcome::halt: return "halt";
    case Outcome::idle: return "idle";
    case Outcome::code_ok: return "code_ok";
    case Outcome::dll_lan_failed: return "dll_lan_failed";
    case Outcome::timeout: return "timeout";
    case Outcome::power_cut: return "power_cut";
    case Outcome::bus_error: return "bus_error";
    case Outcome::crash: return "crash";
  }
  return "unknown";
}

// A timeout or bus error gives false even if the text was already on the display.
bool reached_code_ok(Outcome outcome) {
  return outcome == Outcome::returned || outcome == Outcome::reset || outcome == Outcome::code_ok ||
         outcome == Outcome::dll_lan_failed;
}

// A device error thus stays the result when the same access also passes the time budget.
void RunControl::end(Outcome outcome, std::string detail, uint32_t value) {
  if (!end_) end_ = RunEnd{outcome, std::move(detail), value};
}

}  // namespace sim
