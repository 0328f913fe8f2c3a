// The front-panel register bank and the devices on its panel bus: LED latch, display controller, key rows.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "sim/clock.h"
#include "sim/device.h"
#include "sim/events.h"
#include "sim/run_control.h"

namespace sim {

struct PanelSettings {
  std::array<uint8_t, 3> key_rows = {0xFF, 0xFF, 0xFF};  // value read back per key row; 0xFF: no key pressed
};

class PanelBank : public Device {
 public:
  PanelBank(Clock& clock, RunControl& run, EventLog& events, PanelSettings settings);
  uint32_t read(uint32_t addr, unsigned width) override;
  void write(uint32_t addr, unsigned width, uint32_t value) override;

  std::string line(int n) const;        // the 16 characters the display shows on line n (1 or 2)
  bool display_on() const { return display_on_; }
  uint32_t leds() const { return leds_; }  // the last value written to the LED latch

 private:
  Clock& clock_;
  RunControl& run_;
  EventLog& events_;
  PanelSettings settings_;
  bool display_on_ = false;
  uint32_t leds_ = 0;
};

}  // namespace sim
