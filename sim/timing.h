// Bus timing of the simulated board: what one access to each kind of device costs in board time.
//
// Only device accesses and the devices' own busy times advance the clock; the
// CPU's instructions and its RAM accesses are not counted. The figures are
// those of a 200 MHz ARM926 system-on-chip: peripheral registers sit on a
// 50 MHz peripheral bus (8 cycles per access), the flash and the panel bank on
// the static-memory controller (one 90 ns bus cycle for the flash, 120 ns for
// the panel bank's slower chip select).
#pragma once

#include <cstdint>

namespace sim {

constexpr uint64_t peripheral_access_ns = 160;  // serial ports, GPIO, system control, status word
constexpr uint64_t panel_access_ns = 120;       // front-panel register bank
constexpr uint64_t default_baud = 115200;       // serial ports, 8N1: 10 bits per byte

}  // namespace sim
