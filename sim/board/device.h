// A device model behind the simulated board's address decoding.
#pragma once

#include <cstdint>

namespace sim {

class Device {
 public:
  virtual ~Device() = default;
  // One access of width 1, 2 or 4 bytes at a physical address inside the device's window.
  virtual uint32_t read(uint32_t addr, unsigned width) = 0;
  virtual void write(uint32_t addr, unsigned width, uint32_t value) = 0;
};

}  // namespace sim
