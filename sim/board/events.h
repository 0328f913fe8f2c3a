// What the front panel showed over board time: display texts, display on/off and LED latch values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct PanelEvent {
  enum class Kind { display, display_on, leds };
  uint64_t t_ns = 0;
  Kind kind = Kind::display;
  std::string text;   // display: the 16 characters of line 1
  uint32_t value = 0; // display_on: 0 or 1; leds: the latch value

  bool operator==(const PanelEvent&) const = default;
};

using EventLog = std::vector<PanelEvent>;

}  // namespace sim
