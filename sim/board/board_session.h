// Binds the program's board access functions to one simulated board for the length of a run.
#pragma once

#include <csetjmp>

#include "sim/board/simulated_board.h"

namespace sim {

class BoardSession {
 public:
  BoardSession(Board& board, std::jmp_buf* exit);  // the program's accesses go to board; a run's end jumps to exit
  ~BoardSession();
  BoardSession(const BoardSession&) = delete;
  BoardSession& operator=(const BoardSession&) = delete;

 private:
  Board* previous_board_;
  std::jmp_buf* previous_exit_;
};

}  // namespace sim
