/*
 * Parses a trace's time window and carries the trace's bytes into a staged file. RunTrace attaches
 * its trace to the board when constructed; the bytes come back through write(), gather in buffer_
 * and leave through flush(). finish() has to be called to write out the remainder and to learn of
 * a failed write, since the destructor only detaches the trace.
 */
#include "tools/run/run_trace.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include "host/numbers.h"

namespace flashup {

sim::VcdWindow parse_trace_window(std::string_view text) {
  auto bad = [&](std::string_view why) { return UsageError(fmt::format("--trace-window {}: {}", text, why)); };
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) throw bad("takes START:END in seconds of board time");
  auto seconds = [&](std::string_view part) -> std::optional<uint64_t> {
    // An empty part leaves the window's default: "2:" sets start_ns to 2000000000 and does not
    // touch end_ns.
    if (part.empty()) return std::nullopt;
    std::string s(part);
    char* end = nullptr;
    double value = std::strtod(s.c_str(), &end);
    // strtod also accepts "inf" and "nan". The upper limit of 1e9 s makes 1e18 ns, which still
    // fits llround's result.
    if (end != s.c_str() + s.size() || !std::isfinite(value) || value < 0 || value > 1e9)
      throw bad(fmt::format("'{}' is not a number of seconds from 0", part));
    return static_cast<uint64_t>(std::llround(value * 1e9));
  };
  sim::VcdWindow window;
  if (auto start = seconds(text.substr(0, colon))) window.start_ns = *start;
  if (auto end = seconds(text.substr(colon + 1))) window.end_ns = *end;
  if (window.end_ns <= window.start_ns) throw bad("END must come after START");
  return window;
}

RunTrace::RunTrace(sim::StagedFile& file, sim::VcdWindow window, bool split_vectors, sim::Board& board)
    : file_(file),
      board_(board),
      trace_([this](std::span<const uint8_t> bytes) { write(bytes); }, window, split_vectors) {
  board_.set_trace(&trace_);
}

RunTrace::~RunTrace() { board_.set_trace(nullptr); }

void RunTrace::write(std::span<const uint8_t> bytes) {
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  if (buffer_.size() >= 0x10000) flush();
}

void RunTrace::flush() {
  // Called from inside the run, which an exception must not cross: a failure is kept for finish().
  if (write_error_.empty()) {
    try {
      file_.write(buffer_);
    } catch (const std::runtime_error& e) {
      write_error_ = e.what();
    }
  }
  // Cleared after a failure too, or the buffer would grow until the run ends.
  buffer_.clear();
}

void RunTrace::finish(sim::Outcome outcome) {
  board_.set_trace(nullptr);
  trace_.finish(board_.clock().now_ns(), outcome);
  flush();
  if (!write_error_.empty()) throw std::runtime_error(write_error_);
}

}  // namespace flashup
