/*
 * Passes the program's console bytes to a stream and shows the board's display and LEDs beside
 * them on stderr. tick() is limited by host time; it takes in the board's new events and, in live
 * mode, redraws one status line in place. console_byte() and draw() share drawn_, which tells
 * whether that line is on the screen. finish() skips the time limit, so events after the last tick
 * are still shown.
 */
#include "tools/run/live_panel.h"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>

#include "host/printable.h"

namespace flashup {

namespace {

constexpr auto redraw_period = std::chrono::milliseconds(200);
constexpr int bar_width = 24;

std::string led_glyphs(uint32_t latch) {
  std::string out;
  // Bit 7 comes first: a latch of 0x81 gives "#......#".
  for (int bit = 7; bit >= 0; --bit) out += (latch >> bit) & 1 ? '#' : '.';
  return out;
}

}  // namespace

LivePanel::LivePanel(const sim::Board& board, Mode mode, uint32_t planned_sector_ops, std::FILE* console)
    : board_(board), mode_(mode), planned_(planned_sector_ops), console_(console) {
  if (isatty(fileno(console_))) terminal_.emplace();
}

LivePanel::~LivePanel() {
  if (terminal_) std::fputs(terminal_->end().c_str(), console_);
  std::fflush(console_);
}

void LivePanel::console_byte(uint8_t byte) {
  if (mode_ == Mode::live && drawn_) {
    std::fputs("\r\033[K", stderr);  // the console text takes the panel's line; it is drawn again below
    drawn_ = false;
  }
  if (terminal_)
    std::fputs(terminal_->put(static_cast<char>(byte)).c_str(), console_);
  else
    std::fputc(byte, console_);
  if (byte == '\n' && mode_ == Mode::live) std::fflush(console_);
}

void LivePanel::note_sector(const std::string& text) {
  std::string_view t = text;
  if (t.starts_with("ERASING SECT.") || t.starts_with("WRITING SECT.")) {
    ++sector_ops_;
    // Both prefixes are 13 characters long, so the number is read from just behind them.
    current_sector_ = std::atoi(text.c_str() + 13);
  }
}

void LivePanel::print_new_events() {
  const auto& events = board_.events();
  // events_seen_ keeps its value between calls, so each event is handled once.
  for (; events_seen_ < events.size(); ++events_seen_) {
    const auto& e = events[events_seen_];
    if (e.kind != sim::PanelEvent::Kind::display) continue;
    note_sector(e.text);
    if (mode_ == Mode::lines)
      std::fprintf(stderr, "[%10.6f s] display \"%s\"  LEDs %s\n", static_cast<double>(e.t_ns) / 1e9,
                   sim::printable(e.text).c_str(), led_glyphs(board_.panel().leds()).c_str());
  }
}

void LivePanel::draw() {
  std::string bar;
  if (planned_ > 0) {
    // The cap keeps bar_width - filled from going negative. With 5 of 16 operations done, 5 * 24 /
    // 16 fills 7 columns and the figure is 31%.
    uint32_t done = std::min(sector_ops_, planned_);
    int filled = static_cast<int>(done * bar_width / planned_);
    bar = fmt::format(" [{}{}] {:3}%", std::string(filled, '#'), std::string(bar_width - filled, '-'),
                      done * 100 / planned_);
  }
  std::string sector = current_sector_ >= 0 ? fmt::format("sector {:2}", current_sector_) : "         ";
  // The two streams are buffered apart: pending console text must go out before the panel's line.
  std::fflush(console_);
  std::fprintf(stderr, "\r\033[K|%s| %s  LEDs %s  %s%s  %.1f s", sim::printable(board_.panel().line(1)).c_str(),
               board_.panel().display_on() ? "on " : "off", led_glyphs(board_.panel().leds()).c_str(),
               sector.c_str(), bar.c_str(), static_cast<double>(board_.clock().now_ns()) / 1e9);
  std::fflush(stderr);
  drawn_ = true;
}

void LivePanel::tick() {
  if (mode_ == Mode::quiet) return;
  auto now = std::chrono::steady_clock::now();
  if (now - last_draw_ < redraw_period) return;
  last_draw_ = now;
  print_new_events();
  if (mode_ == Mode::live) draw();
}

void LivePanel::finish() {
  std::fflush(console_);
  if (mode_ == Mode::quiet) return;
  print_new_events();
  if (mode_ == Mode::live) {
    draw();
    std::fputc('\n', stderr);
  }
}

}  // namespace flashup
