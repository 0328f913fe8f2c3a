/*
 * Streams a run's waveform to a temporary file and moves it over the target path only when the
 * trace is complete. The constructor opens that file and attaches the trace to the board, write()
 * takes the bytes during the run, and finish() detaches, closes and renames. If finish() is not
 * reached, the destructor deletes the temporary file and the target keeps its old contents.
 */
#include "tools/run_trace.h"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "tools/numbers.h"

namespace flashup {

namespace {

std::FILE* open_temp(const std::filesystem::path& temp, const std::filesystem::path& path) {
  std::FILE* file = std::fopen(temp.c_str(), "wb");
  if (!file) throw std::runtime_error(fmt::format("{}: cannot write the trace: {}", path.string(), std::strerror(errno)));
  return file;
}

}  // namespace

sim::VcdWindow parse_trace_window(std::string_view text) {
  auto bad = [&](std::string_view why) { return UsageError(fmt::format("--trace-window {}: {}", text, why)); };
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) throw bad("takes START:END in seconds of board time");
  // An empty side gives nullopt, so that bound keeps the window's default; "0.5:" sets only the
  // start, to 500000000 ns.
  auto seconds = [&](std::string_view part) -> std::optional<uint64_t> {
    if (part.empty()) return std::nullopt;
    std::string s(part);
    char* end = nullptr;
    double value = std::strtod(s.c_str(), &end);
    // Comparing end with the string's end rejects trailing text such as "1s". The 1e9 limit keeps
    // the product at or below 1e18, which llround can return.
    if (end != s.c_str() + s.size() || !std::isfinite(value) || value < 0 || value > 1e9)
      throw bad(fmt::format("'{}' is not a number of seconds from 0", part));
    return static_cast<uint64_t>(std::llround(value * 1e9));
  };
  sim::VcdWindow window;
  if (auto start = seconds(text.substr(0, colon))) window.start_ns = *start;
  if (auto end = seconds(text.substr(colon + 1))) window.end_ns = *end;
  // Checked after defaults are filled in; an empty window such as "2:2" is refused too.
  if (window.end_ns <= window.start_ns) throw bad("END must come after START");
  return window;
}

RunTrace::RunTrace(const std::filesystem::path& path, sim::VcdWindow window, bool split_vectors, sim::Board& board)
    : path_(path),
      temp_(std::filesystem::path(path) += ".tmp"),
      file_(open_temp(temp_, path)),
      board_(board),
      trace_([this](std::span<const uint8_t> bytes) { write(bytes); }, window, split_vectors) {
  board_.set_trace(&trace_);
}

RunTrace::~RunTrace() {
  board_.set_trace(nullptr);
  // finish() clears file_, so this cleanup runs only for a trace that was not finished.
  if (file_) {
    std::fclose(file_);
    std::error_code ignored;
    std::filesystem::remove(temp_, ignored);
  }
}

void RunTrace::write(std::span<const uint8_t> bytes) {
  // Called from inside the run, which an exception must not cross: a failure is kept for finish().
  if (write_error_ == 0 && std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) write_error_ = errno;
}

void RunTrace::finish(sim::Outcome outcome) {
  board_.set_trace(nullptr);
  // Needs the file still open, since the closing part of the trace also goes through write().
  trace_.finish(board_.clock().now_ns(), outcome);
  std::FILE* file = file_;
  file_ = nullptr;
  // Closing flushes buffered bytes, so a full disk may show up only here; an earlier write error
  // takes precedence.
  if (std::fclose(file) != 0 && write_error_ == 0) write_error_ = errno;
  if (write_error_ != 0) {
    std::error_code ignored;
    std::filesystem::remove(temp_, ignored);
    throw std::runtime_error(
        fmt::format("{}: cannot write the trace: {}", path_.string(), std::strerror(write_error_)));
  }
  std::error_code ec;
  std::filesystem::rename(temp_, path_, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temp_, ignored);
    throw std::runtime_error(fmt::format("{}: cannot replace the file: {}", path_.string(), ec.message()));
  }
}

}  // namespace flashup
