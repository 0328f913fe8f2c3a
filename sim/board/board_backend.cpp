// The board access functions of the host build: every access goes to the simulated board of the current run.
#include <cstdio>
#include <cstdlib>

#include "board/board.h"
#include "sim/board/board_session.h"

namespace {

sim::Board* active_board = nullptr;
std::jmp_buf* active_exit = nullptr;

[[noreturn, gnu::cold, gnu::noinline]] void outside_run() {
  std::fputs("flashup: the program touched the board outside a run\n", stderr);
  std::abort();
}

sim::Board& board() {
  if (!active_board) [[unlikely]]
    outside_run();
  return *active_board;
}

// Once the run has ended the program does not go on: leave it at once.
void leave_if_ended() {
  if (active_board->run().ended()) std::longjmp(*active_exit, 1);
}

// Every access of the program goes through these two: each access function gets them inline.
[[gnu::always_inline]] inline uint32_t read(uint32_t addr, unsigned width) {
  uint32_t value = board().read(addr, width);
  leave_if_ended();
  return value;
}

[[gnu::always_inline]] inline void write(uint32_t addr, unsigned width, uint32_t value) {
  board().write(addr, width, value);
  leave_if_ended();
}

}  // namespace

namespace sim {

BoardSession::BoardSession(Board& board, std::jmp_buf* exit)
    : previous_board_(active_board), previous_exit_(active_exit) {
  active_board = &board;
  active_exit = exit;
}

BoardSession::~BoardSession() {
  active_board = previous_board_;
  active_exit = previous_exit_;
}

}  // namespace sim

uint8_t board_read8(uint32_t addr) { return static_cast<uint8_t>(read(addr, 1)); }
uint16_t board_read16(uint32_t addr) { return static_cast<uint16_t>(read(addr, 2)); }
uint32_t board_read32(uint32_t addr) { return read(addr, 4); }
void board_write8(uint32_t addr, uint8_t value) { write(addr, 1, value); }
void board_write16(uint32_t addr, uint16_t value) { write(addr, 2, value); }
void board_write32(uint32_t addr, uint32_t value) { write(addr, 4, value); }

uint8_t* board_ram(uint32_t addr, uint32_t len) {
  uint8_t* bytes = board().ram(addr, len);
  leave_if_ended();
  return bytes;
}

void board_endless_pass(board_loop kind) {
  board().endless_pass(kind);
  leave_if_ended();
}
