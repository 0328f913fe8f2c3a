// `flashup run --trace`: the run's waveform in a VCD file, written as the run goes.
#pragma once

#include <filesystem>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "sim/board/simulated_board.h"
#include "host/staged_file.h"
#include "sim/trace/trace.h"

namespace flashup {

// START:END in seconds of board time (either may be left out); UsageError naming --trace-window otherwise.
sim::VcdWindow parse_trace_window(std::string_view text);

// The trace of one run on a board, written as the run goes into a staged output (see Outputs), which is put
// in place with the run's other outputs.
class RunTrace {
 public:
  RunTrace(sim::StagedFile& file, sim::VcdWindow window, bool split_vectors, sim::Board& board);
  ~RunTrace();
  RunTrace(const RunTrace&) = delete;
  RunTrace& operator=(const RunTrace&) = delete;

  void finish(sim::Outcome outcome);  // the outcome's event at the board's time; std::runtime_error if a write failed

 private:
  void write(std::span<const uint8_t> bytes);
  void flush();

  sim::StagedFile& file_;
  std::vector<uint8_t> buffer_;  // written out in large pieces: the trace comes a few bytes at a time
  std::string write_error_;      // the first failed write, kept for finish()
  sim::Board& board_;
  sim::Trace trace_;
};

}  // namespace flashup
