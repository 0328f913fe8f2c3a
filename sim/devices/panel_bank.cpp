/*
 * Follows the program's register accesses through a fixed bus cycle and hands the data byte to the
 * LED latch or the display controller. The cycle is a strobe pulse, the read-select of a key row,
 * the data write, another pulse, the write-select of a device, and the read of 0x0C that returns
 * the sampled row. phase_ holds the place in that cycle, select_pos_ the place inside a four-word
 * select sequence. A step out of order ends the run as a bus error, while a byte the display loses
 * does not.
 */
#include "sim/devices/panel_bank.h"

#include <fmt/format.h>

#include "board/address_map.h"
#include "board/panel_lines.h"
#include "sim/devices/peripherals.h"
#include "sim/trace/trace.h"

namespace sim {

namespace {

// Bus lines of register 0x08 (board/panel_lines.h), as bits 8-12 shifted down by 8.
constexpr uint16_t lines(uint16_t word) { return static_cast<uint16_t>(word >> 8); }
// Also serves as the mask for the bus lines in write_lines().
constexpr uint16_t lines_idle = lines(panel_lines_idle);
constexpr uint16_t write_strobe_line = lines(panel_wr_n_bit);
constexpr uint16_t read_strobe_line = lines(panel_rs_rd_n_bit);
constexpr uint16_t bus_reset_bit = panel_reset_bit;

// Select words (bits 8-12) of the devices and key rows.
constexpr uint16_t select_led = lines(panel_select_led);
constexpr uint16_t select_lcd_instruction = lines(panel_select_lcd_instruction);
constexpr uint16_t select_lcd_data = lines(panel_select_lcd_data);
constexpr std::array<uint16_t, 3> select_rows = {lines(panel_select_rows[0]), lines(panel_select_rows[1]),
                                                 lines(panel_select_rows[2])};

constexpr uint16_t strobe_reg_bit = panel_strobe_bit;

constexpr uint16_t panel_power_bit = 0x0001;  // register 0x04: the panel and its display get power

bool known_select(uint16_t lines) {
  return lines == select_led || lines == select_lcd_instruction || lines == select_lcd_data ||
         lines == select_rows[0];
}

// Shifts the lines back to bits 8-12, so that a message shows them as the register holds them:
// 0x1f prints as 0x1f00.
std::string lines_text(uint16_t lines) { return fmt::format("0x{:04x}", lines << 8); }

// What the bus interface saw last in each phase, and what the cycle takes next.
const char* phase_last(int phase) {
  // Indexed by the numeric value of phase_, so the entries here and in phase_next() must keep the
  // order of the Phase enumerators.
  constexpr const char* last[] = {"the end of a cycle (or a bus reset)", "a strobe pulse",
                                  "the read-select sequence", "the data write to 0x52",
                                  "the strobe pulse after the data write", "the write-select sequence"};
  return last[phase];
}

const char* phase_next(int phase) {
  constexpr const char* next[] = {"a strobe pulse",
                                  "the read-select sequence of a key row",
                                  "the data write to 0x52",
                                  "a strobe pulse",
                                  "the write-select sequence of a device",
                                  "the read of 0x0C"};
  return next[phase];
}

}  // namespace

PanelBank::PanelBank(Clock& clock, RunControl& run, EventLog& events, PanelSettings settings)
    : clock_(clock), run_(run), events_(events), settings_(settings), display_(clock, run, events, settings.timing) {}

void PanelBank::fail(const std::string& message) { run_.end(Outcome::bus_error, "front panel: " + message); }

// Pairs both tables: a data write right after the opening pulse is reported as coming after "a
// strobe pulse" where "the read-select sequence of a key row" was expected.
void PanelBank::out_of_order(const std::string& what) {
  int p = static_cast<int>(phase_);
  fail(fmt::format("{} came after {}; the cycle expects {} next", what, phase_last(p), phase_next(p)));
}

uint32_t PanelBank::read(uint32_t addr, unsigned width) {
  uint32_t offset = addr - panel_base;
  if (width != 2 || offset != panel_reg_keys) {
    fail(access_text("read", addr, width) + " is not a register read the bank takes");
    return 0;
  }
  // phase_ is already delivered at word 2 of the write-select, so the phase check alone would let
  // a read through before the lines are back to idle.
  if (select_pos_ != 0) {
    fail(fmt::format("read of 0x0C came after word {} of a select sequence", select_pos_));
    return 0;
  }
  if (phase_ != Phase::delivered) {
    out_of_order("read of 0x0C");
    return 0;
  }
  // This read closes the cycle; the next one has to open with a strobe pulse again.
  phase_ = Phase::idle;
  if (settings_.trace) accesses_.push_back({clock_.now_ns(), false, offset, read_back_});
  return read_back_;
}

void PanelBank::write(uint32_t addr, unsigned width, uint32_t value) {
  uint32_t offset = addr - panel_base;
  bool is_register = offset == panel_reg_strobe || offset == panel_reg_enable || offset == panel_reg_06 ||
                     offset == panel_reg_select || offset == panel_reg_clock || offset == panel_reg_data;
  if (width != 2 || !is_register) {
    fail(access_text("write", addr, width) + " is not a register write the bank takes");
    return;
  }
  auto word = static_cast<uint16_t>(value);
  // Recorded before the order checks, so the write that ends a run is in the trace too.
  if (settings_.trace) accesses_.push_back({clock_.now_ns(), true, offset, word});
  if (trace_) trace_->panel_write(clock_.now_ns(), offset, word);
  switch (offset) {
    case panel_reg_strobe: write_strobe(word); break;
    case panel_reg_select: write_lines(word); break;
    case panel_reg_data: {
      if (word > 0xFF) {
        fail(fmt::format("data register written with 0x{:04x}; it takes a byte", word));
      } else if (select_pos_ != 0) {
        fail(fmt::format("data write to 0x52 came after word {} of a select sequence", select_pos_));
      } else if (phase_ != Phase::row_sampled) {
        out_of_order("data write to 0x52");
      } else {
        data_ = static_cast<uint8_t>(word);
        phase_ = Phase::data_set;
      }
      break;
    }
    case panel_reg_enable:
      // Clearing the bit later does not take the power away from the display.
      if (word & panel_power_bit) display_.power_on();
      break;
    default: break;  // set-up registers: taken, no effect on the bus
  }
}

// Works on changes of the strobe bit: writing the level it already has does nothing, even inside a
// select sequence, where a change of either direction is an error.
void PanelBank::write_strobe(uint16_t value) {
  bool was_high = (strobe_reg_ & strobe_reg_bit) != 0;
  bool high = (value & strobe_reg_bit) != 0;
  strobe_reg_ = value;
  if (high == was_high) return;
  if (select_pos_ != 0) {
    fail(fmt::format("strobe pulse came after word {} of a select sequence", select_pos_));
    return;
  }
  // The rising edge is just remembered in strobe_reg_; the falling edge moves the phase. Further
  // pulses before the read-select are accepted and leave the phase at strobed.
  if (high) return;
  // The pulse is over: it opens a cycle, or follows the data byte.
  if (phase_ == Phase::idle || phase_ == Phase::strobed)
    phase_ = Phase::strobed;
  else if (phase_ == Phase::data_set)
    phase_ = Phase::data_strobed;
  else
    out_of_order("strobe pulse");
}

void PanelBank::write_lines(uint16_t value) {
  auto lines = static_cast<uint16_t>((value >> 8) & lines_idle);
  // A bus reset drops a half-finished cycle and select sequence without an error. The lines still
  // take the word's value, so a reset word with lines that are not idle makes the next select word
  // fail.
  if (value & bus_reset_bit) {
    phase_ = Phase::idle;
    select_pos_ = 0;
    lines_ = lines;
    return;
  }
  // Has to run before lines_ is updated, because word 1 is checked against the lines as they were.
  select_step(lines);
  lines_ = lines;
}

// Takes one word of a select sequence: the select word, the same word with one strobe line low,
// the select word again, then idle. The effect comes at word 2; words 3 and 4 are checked for
// form. After a failure select_pos_ stays where it was.
void PanelBank::select_step(uint16_t lines) {
  switch (select_pos_) {
    case 0:
      if (lines_ != lines_idle) {
        fail(fmt::format("select word {} came while the lines were at {}, not idle (0x1f00)", lines_text(lines),
                         lines_text(lines_)));
      } else if (!known_select(lines)) {
        fail(fmt::format("select word {} selects no device and no key row", lines_text(lines)));
      } else {
        select_word_ = lines;
        select_pos_ = 1;
      }
      return;
    case 1:
      if (lines == (select_word_ & ~write_strobe_line)) {
        if (select_word_ == select_rows[0]) {
          fail(fmt::format("write-select sequence {} selects no device", lines_text(select_word_)));
          return;
        }
        if (phase_ != Phase::data_strobed) {
          out_of_order("write-select sequence " + lines_text(select_word_));
          return;
        }
        phase_ = Phase::delivered;
        // The byte leaves as the write strobe goes low, so its time stamp and the display's busy
        // check use the time of word 2, not the end of the sequence.
        deliver(select_word_ == select_led               ? PanelTarget::led_latch
                : select_word_ == select_lcd_instruction ? PanelTarget::lcd_instruction
                                                         : PanelTarget::lcd_data,
                data_);
      } else if ((select_word_ & read_strobe_line) && lines == (select_word_ & ~read_strobe_line)) {
        if (phase_ != Phase::strobed) {
          out_of_order("read-select sequence " + lines_text(select_word_));
          return;
        }
        uint32_t row = 0;
        while (select_rows[row] != select_word_) ++row;
        // The row is sampled here but handed out by the read of 0x0C, after the data byte has been
        // delivered.
        read_back_ = settings_.key_rows[row];
        phase_ = Phase::row_sampled;
      } else {
        fail(fmt::format("word 2 {} after select word {} pulls neither the write nor the read strobe",
                         lines_text(lines), lines_text(select_word_)));
        return;
      }
      select_pos_ = 2;
      return;
    case 2:
      if (lines != select_word_)
        fail(fmt::format("word 3 {} does not repeat select word {}", lines_text(lines), lines_text(select_word_)));
      else
        select_pos_ = 3;
      return;
    default:
      // With the lines idle again, the next select word passes the check in case 0.
      if (lines != lines_idle)
        fail(fmt::format("word 4 {} of select sequence {} is not idle (0x1f00)", lines_text(lines),
                         lines_text(select_word_)));
      else
        select_pos_ = 0;
      return;
  }
}

void PanelBank::deliver(PanelTarget target, uint8_t value) {
  PanelByte byte{clock_.now_ns(), target, value, false};
  if (target != PanelTarget::led_latch) {
    // The display decides whether the byte is lost, so the trace entry can be stored only after
    // receive(). A lost byte is kept there with its flag set.
    byte.lost = !display_.receive(byte);
    if (settings_.trace) bus_bytes_.push_back(byte);
    return;
  }
  if (settings_.trace) bus_bytes_.push_back(byte);
  // Comes before the LED event is pushed, so that a short text still open gets into the log ahead
  // of it.
  display_.end_text();
  leds_ = value;
  if (trace_) trace_->leds(clock_.now_ns(), value);
  // Logged for each write to the latch, even if the value is the same as before.
  events_.push_back({clock_.now_ns(), PanelEvent::Kind::leds, {}, value});
}

}  // namespace sim
