/*
 * Words violation kinds and whole violations for reports, without changing the log.
 */
#include "sim/board/violations.h"

#include <fmt/format.h>

namespace sim {

std::string_view violation_kind_name(ViolationKind kind) {
  switch (kind) {
    case ViolationKind::display_busy: return "display_busy";
    case ViolationKind::display_init: return "display_init";
    case ViolationKind::flash_busy: return "flash_busy";
    case ViolationKind::flash_sequence: return "flash_sequence";
    case ViolationKind::flash_status_address: return "flash_status_address";
  }
  return "unknown";
}

// Board time prints in seconds with six decimals, so a t_ns of 1500000 reads "0.001500 s"; digits
// below a microsecond are rounded away.
std::string violation_text(const Violation& v) {
  return fmt::format("{:.6f} s {}: {} at 0x{:08x}; expected {}", static_cast<double>(v.t_ns) / 1e9,
                     violation_kind_name(v.kind), v.target, v.address, v.expected);
}

}  // namespace sim
