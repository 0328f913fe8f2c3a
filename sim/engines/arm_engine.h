// Runs the board's program, as ARM machine code, on an emulated ARM926EJ-S core against a simulated board.
//
// The engine plays the loader: it takes the program's loadable segments from
// the update image, loads them at 0x700000, places the whole image in RAM and
// calls the entry with the image's address, as the board's loader does. Every
// access the program makes outside RAM goes to the board's address decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>

#include "sim/board/simulated_board.h"
#include "sim/board/run_control.h"

namespace sim {

// The image cannot be run: no fit program, a malformed ELF header, or an image that overlaps the program's RAM.
class ArmLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// RAM the engine adds for a run, besides the pool and the image.
constexpr uint32_t arm_stack_base = 0x006F0000;   // the stack, 64 KiB right below the program
constexpr uint32_t arm_stack_top = 0x00700000;    // initial SP; the stack grows down from here
constexpr uint32_t arm_return_addr = 0x006E0000;  // LR at the entry: executing it ends the run as `returned`
constexpr uint32_t arm_mark_addr = 0x0077FF00;    // board_endless_pass, placed here by the program's link
// Instructions in a row without a device access after which a run ends as `timeout`: the program's
// longest such stretch, a pause of the final LED cycle, takes about 8 million.
constexpr uint64_t arm_spin_limit = 200'000'000;

// Figures of one run on the emulated core.
struct ArmStats {
  uint64_t instructions = 0;         // instructions executed (counted per translated block)
  uint64_t cycles = 0;               // the CPU cycles they take on the board's core (sim/engines/arm_cycles.h)
  uint32_t text_bytes = 0;           // the program's code and constants
  uint32_t data_bytes = 0;           // its initialised data
  uint32_t bss_bytes = 0;            // its zero-initialised data
  uint32_t stack_bytes = 0;          // deepest stack use below the initial SP
  std::optional<uint32_t> pool_used;   // pool_next minus the pool's base at the end; none without the symbol
  std::optional<uint32_t> error_code;  // the program's error_code at the end; none without the symbol
};

// Loads the program of the update image onto a fresh board (the image itself at
// load_addr), runs it from its entry until the run ends and fills stats. Throws
// ArmLoadError when the image holds no program that can run, or would lie on the
// program's RAM or a device's window. A fault of the CPU, or a program that does
// what the board cannot model, ends the run as `crash` with its program counter;
// such a run is made a second time, instruction by instruction, to find that
// instruction.
// A stretch of more than spin_limit instructions without a device access ends the run as `timeout`.
RunEnd run_arm(Board& board, std::span<const uint8_t> image, uint32_t load_addr, ArmStats& stats,
               uint64_t spin_limit = arm_spin_limit);

}  // namespace sim
