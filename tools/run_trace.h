// `flashup run --trace`: the run's waveform in a VCD file, written as the run goes.
#pragma once

#include <exception>
#include <span>
#include <string_view>

#include "sim/board.h"
#include "sim/host_io.h"
#include "sim/trace.h"

namespace flashup {

// START:END in seconds of board time (either may be left out); UsageError naming --trace-window otherwise.
sim::VcdWindow parse_trace_window(std::string_view text);

// The trace of one run on a board, written into a staged output file while the run goes on.
class RunTrace {
 public:
  RunTrace(sim::StagedFile& file, sim::VcdWindow window, bool split_vectors, sim::Board& board);
  ~RunTrace();  // the board's devices stop reporting to it
  RunTrace(const RunTrace&) = delete;
  RunTrace& operator=(const RunTrace&) = delete;

  void finish(sim::Outcome outcome);  // the outcome's event at the board's time, the rest of the file; throws a write error

 private:
  void write(std::span<const uint8_t> bytes);

  sim::StagedFile& file_;
  std::exception_ptr write_error_;  // the first failed write, kept for finish()
  sim::Board& board_;
  sim::Trace trace_;
};

}  // namespace flashup
