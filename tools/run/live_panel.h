// What `flashup run` shows while the program runs: console text on stdout (or stderr), the front panel on stderr.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "host/printable.h"

#include "sim/board/simulated_board.h"

namespace flashup {

class LivePanel : public sim::BoardObserver {
 public:
  enum class Mode { live, lines, quiet };  // redrawn in place on a terminal, plain lines, or nothing

  // console: where the console bytes go (stdout, or stderr when stdout carries the report)
  LivePanel(const sim::Board& board, Mode mode, uint32_t planned_sector_ops, std::FILE* console = stdout);
  ~LivePanel() override;
  LivePanel(const LivePanel&) = delete;
  LivePanel& operator=(const LivePanel&) = delete;

  void console_byte(uint8_t byte) override;  // passes a console byte on (made safe when it goes to a terminal)
  void tick() override;                      // redraws the panel a few times a second
  void finish();                             // last update once the run has ended

 private:
  void draw();
  void print_new_events();
  void note_sector(const std::string& text);

  const sim::Board& board_;
  Mode mode_;
  uint32_t planned_;
  std::FILE* console_;
  uint32_t sector_ops_ = 0;
  int current_sector_ = -1;
  size_t events_seen_ = 0;
  bool drawn_ = false;
  std::optional<sim::TerminalText> terminal_;  // when stdout is a terminal
  std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace flashup
