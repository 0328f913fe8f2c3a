// Runs the program's logic, built for the host, against a simulated board.
#pragma once

#include <cstdint>
#include <functional>

#include "sim/board/simulated_board.h"
#include "sim/board/run_control.h"

namespace sim {

// Runs the program from its entry with the update image at image_addr, from the loader's state.
RunEnd run_program(Board& board, uint32_t image_addr);

// The program's own figures at the end of a host run.
struct HostFigures {
  uint32_t error_code = 0;  // the program's error number
  uint32_t pool_used = 0;   // bytes of the memory pool handed out
};

// run_program, and the program's figures at its end.
RunEnd run_program(Board& board, uint32_t image_addr, HostFigures& figures);

// Runs a piece of the program on the board: body may only call the program's
// functions (a run that ends leaves it without unwinding). Returns `returned`
// with body's result, or how the run ended.
RunEnd run_call(Board& board, const std::function<uint32_t()>& body);

// Puts every variable of the program back to the state the loader leaves it in.
void reset_program_state();

}  // namespace sim
