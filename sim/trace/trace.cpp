/*
 * Turns board events into the value changes of a VCD waveform, written in time order. A call that
 * records a change first runs advance() to its own time, which writes out what was due by then.
 * Changes still to come wait in pending_ (serial bits, violations) or in the deadlines lcd_idle_
 * and flash_ready_, which later calls may move. Callers pass times that do not go backwards, and
 * finish() comes last.
 */
#include "sim/trace/trace.h"

#include <algorithm>
#include <string>

#include "board/address_map.h"
#include "board/panel_lines.h"

namespace sim {

namespace {

constexpr unsigned display_sel_n = 2;    // select line of the display controller (bit 11)

uint64_t line(uint16_t value, unsigned bit) { return (value >> bit) & 1u; }

}  // namespace

Trace::Trace(VcdWriter::Output output, VcdWindow window, bool split_vectors)
    : vcd_(std::move(output), window, split_vectors) {
  strobe_ = vcd_.wire("panel", "panel_strobe", 1, 0);
  reset_ = vcd_.wire("panel", "panel_reset", 1, 0);
  wr_n_ = vcd_.wire("panel", "panel_wr_n", 1, 1);
  for (unsigned i = 0; i < sel_n_.size(); ++i)
    sel_n_[i] = vcd_.wire("panel", "panel_sel" + std::to_string(i) + "_n", 1, 1);
  rs_rd_n_ = vcd_.wire("panel", "panel_rs_rd_n", 1, 1);
  data_ = vcd_.wire("panel", "panel_data", 8);
  lcd_e_ = vcd_.wire("lcd", "lcd_e", 1, 0);
  lcd_rs_ = vcd_.wire("lcd", "lcd_rs", 1, 1);
  lcd_db_ = vcd_.wire("lcd", "lcd_db", 8);
  lcd_busy_ = vcd_.wire("lcd", "lcd_busy", 1, 0);
  leds_ = vcd_.wire("led_latch", "leds", 8);
  ry_by_n_ = vcd_.wire("flash", "flash_ry_by_n", 1, 1);
  sector_ = vcd_.wire("flash", "flash_sector", 7);
  uart_c_ = vcd_.wire("uart", "uart_c_tx", 1, 1);
  uart_b_ = vcd_.wire("uart", "uart_b_tx", 1, 1);
  // Every outcome and every kind of violation there is: their names end at the first value without one.
  for (int i = 0; outcome_name(static_cast<Outcome>(i)) != "unknown"; ++i)
    outcome_events_.push_back(vcd_.event("run", "outcome_" + std::string(outcome_name(static_cast<Outcome>(i)))));
  // An event's index is its enum value, which advance() and finish() rely on, so both enums must
  // count from 0 without gaps.
  for (int i = 0; violation_kind_name(static_cast<ViolationKind>(i)) != "unknown"; ++i)
    violation_events_.push_back(
        vcd_.event("run", "violation_" + std::string(violation_kind_name(static_cast<ViolationKind>(i)))));
  lcd_idle_ = {lcd_busy_, 0};
  flash_ready_ = {ry_by_n_, 1};
  // Signals are declared in the VCD header, so all of them must exist before this call.
  vcd_.begin();
}

void Trace::later(uint64_t t_ns, int signal, uint64_t value, bool event) {
  pending_.push({t_ns, order_++, signal, value, event});
}

// Entries already in the log are skipped; the log is kept by pointer and must outlive its use
// here.
void Trace::watch(const ViolationLog& log) {
  violations_ = &log;
  violations_seen_ = log.size();
}

void Trace::advance(uint64_t t_ns) {
  now_ = std::max(now_, t_ns);
  // A violation is logged at the access that broke the rule, so no later time has been written yet.
  for (; violations_ && violations_seen_ < violations_->size(); ++violations_seen_) {
    const Violation& v = violations_->entries()[violations_seen_];
    // Queued rather than triggered at once, so that serial bits due earlier are written first.
    later(v.t_ns, violation_events_[static_cast<size_t>(v.kind)], 0, true);
  }
  for (;;) {
    Deadline* due = nullptr;
    for (Deadline* d : {&lcd_idle_, &flash_ready_})
      if (d->at_ns <= now_ && (!due || d->at_ns < due->at_ns)) due = d;
    bool queued = !pending_.empty() && pending_.top().t_ns <= now_;
    // On equal times a deadline goes before a queued change.
    if (due && (!queued || due->at_ns <= pending_.top().t_ns)) {
      vcd_.change(due->at_ns, due->signal, due->rest);
      due->at_ns = never;
    } else if (queued) {
      Pending p = pending_.top();
      pending_.pop();
      if (p.event)
        vcd_.trigger(p.t_ns, p.signal);
      else
        vcd_.change(p.t_ns, p.signal, p.value);
    } else {
      return;
    }
  }
}

void Trace::panel_write(uint64_t t_ns, uint32_t offset, uint16_t value) {
  advance(t_ns);
  if (offset == panel_reg_strobe) {
    vcd_.change(t_ns, strobe_, (value & panel_strobe_bit) ? 1 : 0);
  } else if (offset == panel_reg_select) {
    vcd_.change(t_ns, reset_, line(value, panel_reset_line));
    vcd_.change(t_ns, wr_n_, line(value, panel_wr_n_line));
    for (unsigned i = 0; i < sel_n_.size(); ++i) vcd_.change(t_ns, sel_n_[i], line(value, panel_sel_n_first_line + i));
    vcd_.change(t_ns, rs_rd_n_, line(value, panel_rs_rd_n_line));
    // Select and write lines are active low: lcd_e is 1 only while both bits are 0.
    bool enabled = !line(value, panel_sel_n_first_line + display_sel_n) && !line(value, panel_wr_n_line);
    vcd_.change(t_ns, lcd_e_, enabled ? 1 : 0);
    vcd_.change(t_ns, lcd_rs_, line(value, panel_rs_rd_n_line));
  } else if (offset == panel_reg_data) {
    vcd_.change(t_ns, data_, value & 0xFF);
    vcd_.change(t_ns, lcd_db_, value & 0xFF);
  }
}

void Trace::lcd_busy(uint64_t t_ns, uint64_t until_ns) {
  advance(t_ns);
  vcd_.change(t_ns, lcd_busy_, 1);
  // A further call while busy replaces the deadline, so the earlier end is never written.
  lcd_idle_.at_ns = until_ns;
}

void Trace::leds(uint64_t t_ns, uint8_t value) {
  advance(t_ns);
  vcd_.change(t_ns, leds_, value);
}

void Trace::flash_busy(uint64_t t_ns, int sector, uint64_t done_ns) {
  advance(t_ns);
  vcd_.change(t_ns, sector_, static_cast<uint64_t>(sector));
  vcd_.change(t_ns, ry_by_n_, 0);
  flash_ready_.at_ns = done_ns;
}

// Only moves the deadline, and the next advance() writes it: with now_ at 2000, a call for 3000
// replaces a planned 5000.
void Trace::flash_ready(uint64_t t_ns) { flash_ready_.at_ns = std::max(t_ns, now_); }

void Trace::serial_byte(char port, uint64_t t_ns, uint8_t byte, uint64_t byte_ns) {
  advance(t_ns);
  int tx = port == 'C' ? uart_c_ : uart_b_;
  vcd_.change(t_ns, tx, 0);
  // Data bits go out lowest first after the start bit. Multiplying before dividing keeps rounding
  // from adding up: with byte_ns 86805, bit 1 starts at 8680, bit 8 at 69444 and the stop bit at
  // 78124.
  for (unsigned bit = 1; bit <= 8; ++bit) later(t_ns + bit * byte_ns / 10, tx, (byte >> (bit - 1)) & 1u);
  later(t_ns + 9 * byte_ns / 10, tx, 1);
  // The stop bit's end changes no signal, so it is remembered for finish() to run the waveform
  // that far.
  last_bit_ns_ = std::max(last_bit_ns_, t_ns + byte_ns);
}

void Trace::finish(uint64_t t_ns, Outcome outcome) {
  advance(t_ns);
  vcd_.trigger(now_, outcome_events_[static_cast<size_t>(outcome)]);
  uint64_t end = std::max(now_, last_bit_ns_);
  for (const Deadline& d : {lcd_idle_, flash_ready_})
    if (d.at_ns != never) end = std::max(end, d.at_ns);
  // Writes the serial bits and deadlines still outstanding after the run's end.
  advance(end);
  vcd_.finish(end);
}

}  // namespace sim
