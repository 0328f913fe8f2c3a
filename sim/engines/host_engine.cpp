#include "sim/engines/host_engine.h"

#include <csetjmp>
#include <cstring>
#include <vector>

#include "board/address_map.h"
#include "runtime/errors.h"
#include "runtime/pool.h"
#include "update/entry.h"
#include "sim/board/board_session.h"

// Bounds of the program's state, provided by the linker for the section named program_state.
extern "C" uint8_t __start_program_state[];
extern "C" uint8_t __stop_program_state[];

namespace sim {

namespace {

// The program's state as the loader leaves it, taken before any run has changed it.
const std::vector<uint8_t> initial_state(__start_program_state, __stop_program_state);

}  // namespace

void reset_program_state() {
  std::memcpy(__start_program_state, initial_state.data(), initial_state.size());
}

RunEnd run_call(Board& board, const std::function<uint32_t()>& body) {
  std::jmp_buf exit;
  BoardSession session(board, &exit);
  if (setjmp(exit) == 0) {
    uint32_t value = body();
    if (!board.run().ended()) return RunEnd{Outcome::returned, {}, value};
  }
  return *board.run().result();
}

RunEnd run_program(Board& board, uint32_t image_addr) {
  reset_program_state();
  RunEnd end = run_call(board, [image_addr] { return updater_entry(image_addr); });
  if (end.outcome == Outcome::returned) board.run().end(Outcome::returned, {}, end.value);
  return *board.run().result();
}

RunEnd run_program(Board& board, uint32_t image_addr, HostFigures& figures) {
  RunEnd end = run_program(board, image_addr);
  figures.error_code = error_code;
  figures.pool_used = pool_next - pool_base;
  return end;
}

}  // namespace sim
