// `flashup run --trace`: the run's waveform in a VCD file, written as the run goes.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <span>
#include <string_view>

#include "sim/board.h"
#include "sim/trace.h"

namespace flashup {

// START:END in seconds of board time (either may be left out); UsageError naming --trace-window otherwise.
sim::VcdWindow parse_trace_window(std::string_view text);

// The trace of one run on a board: a temporary file beside the VCD file until finish() renames it into place.
class RunTrace {
 public:
  RunTrace(const std::filesystem::path& path, sim::VcdWindow window, bool split_vectors, sim::Board& board);
  ~RunTrace();  // a trace not finished leaves no file
  RunTrace(const RunTrace&) = delete;
  RunTrace& operator=(const RunTrace&) = delete;

  void finish(sim::Outcome outcome);  // the outcome's event at the board's time, then the file in place

 private:
  void write(std::span<const uint8_t> bytes);

  std::filesystem::path path_;
  std::filesystem::path temp_;
  std::FILE* file_ = nullptr;
  int write_error_ = 0;  // errno of the first failed write
  sim::Board& board_;
  sim::Trace trace_;
};

}  // namespace flashup
