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

// Which of the devices' datasheet figures a run uses: the typical ones, or the
// slowest the datasheets allow (display controller at its slowest oscillator,
// flash operations at their maximum times).
enum class TimingProfile { typical, worst };

// The display controller's execution times and initialisation waits. The
// execution times are those of the HD44780 instruction set at the nominal
// 270 kHz oscillator and scale with 270 kHz / f; the initialisation waits are
// the minimums of the initialisation by instructions in 8-bit mode.
struct DisplayTiming {
  uint64_t instruction_ns = 37'000;     // every instruction and character but clear and return home
  uint64_t clear_ns = 1'520'000;        // clear and return home
  uint64_t power_on_ns = 15'000'000;    // from power-on to the first function set (supply at 4.5 V)
  uint64_t first_set_ns = 4'100'000;    // from the first function set to the second
  uint64_t second_set_ns = 100'000;     // from the second function set to the third
};

}  // namespace sim
