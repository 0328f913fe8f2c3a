#include "sim/devices/panel_bank.h"

#include <fmt/format.h>

#include "board/address_map.h"
#include "sim/devices/peripherals.h"
#include "sim/trace/trace.h"

namespace sim {

namespace {

// Bus lines of register 0x08, as bits 8-12 shifted down by 8.
constexpr uint16_t lines_idle = 0x1F;
constexpr uint16_t write_strobe_line = 0x01;  // bit 8
constexpr uint16_t read_strobe_line = 0x10;   // bit 12
constexpr uint16_t bus_reset_bit = 0x0080;    // bit 7 of register 0x08

// Select words (bits 8-12) of the devices and key rows.
constexpr uint16_t select_led = 0x1B;
constexpr uint16_t select_lcd_instruction = 0x07;
constexpr uint16_t select_lcd_data = 0x17;
constexpr std::array<uint16_t, 3> select_rows = {0x1D, 0x1B, 0x17};

constexpr uint16_t strobe_reg_bit = 0x0002;

constexpr uint16_t panel_power_bit = 0x0001;  // register 0x04: the panel and its display get power
constexpr int lcd_init_sets = 3;              // function sets of the initialisation by instructions
constexpr uint32_t lcd_line2 = 0x40;
constexpr uint32_t lcd_line_positions = 40;  // per line in two-line mode
constexpr uint32_t lcd_columns = 16;

bool known_select(uint16_t lines) {
  return lines == select_led || lines == select_lcd_instruction || lines == select_lcd_data ||
         lines == select_rows[0];
}

std::string lines_text(uint16_t lines) { return fmt::format("0x{:04x}", lines << 8); }

std::string byte_text(const PanelByte& byte) {
  if (byte.target == PanelTarget::lcd_instruction) return fmt::format("display instruction 0x{:02x}", byte.value);
  if (byte.value >= 0x20 && byte.value < 0x7F) return fmt::format("display data 0x{:02x} '{}'", byte.value,
                                                                   static_cast<char>(byte.value));
  return fmt::format("display data 0x{:02x}", byte.value);
}

double seconds(uint64_t ns) { return static_cast<double>(ns) / 1e9; }

// What the bus interface saw last in each phase, and what the cycle takes next.
const char* phase_last(int phase) {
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
    : clock_(clock), run_(run), events_(events), settings_(settings) {
  ddram_.fill(' ');
}

void PanelBank::fail(const std::string& message) { run_.end(Outcome::bus_error, "front panel: " + message); }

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
  if (select_pos_ != 0) {
    fail(fmt::format("read of 0x0C came after word {} of a select sequence", select_pos_));
    return 0;
  }
  if (phase_ != Phase::delivered) {
    out_of_order("read of 0x0C");
    return 0;
  }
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
      if ((word & panel_power_bit) && !powered_) {
        powered_ = true;
        powered_at_ = clock_.now_ns();
        busy_until_ = powered_at_ + settings_.timing.power_on_ns;
        if (trace_) trace_->lcd_busy(powered_at_, busy_until_);
      }
      break;
    default: break;  // set-up registers: taken, no effect on the bus
  }
}

void PanelBank::write_strobe(uint16_t value) {
  bool was_high = (strobe_reg_ & strobe_reg_bit) != 0;
  bool high = (value & strobe_reg_bit) != 0;
  strobe_reg_ = value;
  if (high == was_high) return;
  if (select_pos_ != 0) {
    fail(fmt::format("strobe pulse came after word {} of a select sequence", select_pos_));
    return;
  }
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
  if (value & bus_reset_bit) {
    phase_ = Phase::idle;
    select_pos_ = 0;
    lines_ = lines;
    return;
  }
  select_step(lines);
  lines_ = lines;
}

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
      if (lines != lines_idle)
        fail(fmt::format("word 4 {} of select sequence {} is not idle (0x1f00)", lines_text(lines),
                         lines_text(select_word_)));
      else
        select_pos_ = 0;
      return;
  }
}

bool PanelBank::controller_takes(PanelTarget target, uint8_t value) {
  uint64_t now = clock_.now_ns();
  ViolationKind kind = ViolationKind::display_init;
  std::string expected;
  if (!powered_) {
    expected = "the panel powered first (bit 0 of register 0x04), then the power-on wait";
  } else if (now < busy_until_) {
    if (init_sets_ >= lcd_init_sets) kind = ViolationKind::display_busy;
    expected = wait_text();
  } else if (init_sets_ < lcd_init_sets && !(target == PanelTarget::lcd_instruction && (value & 0xF0) == 0x30)) {
    expected = fmt::format("a function set for the 8-bit interface (0x3_) as step {} of the initialisation",
                           init_sets_ + 1);
  } else {
    return true;
  }
  run_.violations().add({kind, now, byte_text({now, target, value, true}), address_, std::move(expected)});
  return false;
}

std::string PanelBank::wait_text() const {
  const DisplayTiming& t = settings_.timing;
  switch (init_sets_) {
    case 0:
      return fmt::format("{:.0f} ms after power-on (the panel powered at {:.6f} s)",
                         static_cast<double>(t.power_on_ns) / 1e6, seconds(powered_at_));
    case 1:
      return fmt::format("{:.1f} ms after the first function set of the initialisation (at {:.6f} s)",
                         static_cast<double>(t.first_set_ns) / 1e6, seconds(last_taken_.t_ns));
    case 2:
      return fmt::format("{:.0f} us after the second function set of the initialisation (at {:.6f} s)",
                         static_cast<double>(t.second_set_ns) / 1e3, seconds(last_taken_.t_ns));
    default:
      return fmt::format("the controller ready at {:.6f} s, {:.1f} us after it took {} at {:.6f} s",
                         seconds(busy_until_), static_cast<double>(busy_until_ - last_taken_.t_ns) / 1e3,
                         byte_text(last_taken_), seconds(last_taken_.t_ns));
  }
}

void PanelBank::deliver(PanelTarget target, uint8_t value) {
  bool lost = target != PanelTarget::led_latch && !controller_takes(target, value);
  PanelByte byte{clock_.now_ns(), target, value, lost};
  if (settings_.trace) bus_bytes_.push_back(byte);
  if (lost) {
    lost_.push_back(byte);
    return;
  }
  if (target == PanelTarget::led_latch) {
    close_text();
    leds_ = value;
    if (trace_) trace_->leds(clock_.now_ns(), value);
    events_.push_back({clock_.now_ns(), PanelEvent::Kind::leds, {}, value});
    return;
  }
  last_taken_ = byte;
  if (target == PanelTarget::lcd_instruction)
    lcd_instruction(value);
  else
    lcd_character(value);
}

void PanelBank::lcd_instruction(uint8_t value) {
  // Any instruction but a set-address into line 2 ends the text being written.
  if (!(two_lines_ && (value & 0x80) && (value & 0x7F) >= lcd_line2)) close_text();
  const DisplayTiming& t = settings_.timing;
  uint64_t busy = t.instruction_ns;
  if (value & 0x80) {
    uint32_t address = value & 0x7F;
    bool valid = two_lines_ ? (address < lcd_line_positions ||
                               (address >= lcd_line2 && address < lcd_line2 + lcd_line_positions))
                            : address < 2 * lcd_line_positions;
    if (!valid) {
      fail(fmt::format("set-address instruction 0x{:02x} is no display position", value));
      return;
    }
    address_ = address;
  } else if (value & 0x40) {
    fail(fmt::format("instruction 0x{:02x} sets a character-generator address, which is not modelled", value));
    return;
  } else if (value & 0x20) {
    if (!(value & 0x10)) {
      fail(fmt::format("function set 0x{:02x} asks for the 4-bit interface, which is not modelled", value));
      return;
    }
    two_lines_ = (value & 0x08) != 0;
    if (init_sets_ < lcd_init_sets) {
      ++init_sets_;
      if (init_sets_ == 1) busy = t.first_set_ns;
      if (init_sets_ == 2) busy = t.second_set_ns;
    }
  } else if (value & 0x10) {
    fail(fmt::format("cursor or display shift 0x{:02x} is not modelled", value));
    return;
  } else if (value & 0x08) {
    display_on_ = (value & 0x04) != 0;
    events_.push_back({clock_.now_ns(), PanelEvent::Kind::display_on, {}, display_on_ ? 1u : 0u});
  } else if (value & 0x04) {
    if (value & 0x01) {
      fail(fmt::format("entry mode 0x{:02x} shifts the display, which is not modelled", value));
      return;
    }
    increment_ = (value & 0x02) != 0;
  } else if (value & 0x02) {
    address_ = 0;
    busy = t.clear_ns;
  } else if (value & 0x01) {
    ddram_.fill(' ');
    address_ = 0;
    increment_ = true;
    busy = t.clear_ns;
  }
  busy_until_ = clock_.now_ns() + busy;
  if (trace_) trace_->lcd_busy(clock_.now_ns(), busy_until_);
}

void PanelBank::lcd_character(uint8_t value) {
  uint32_t written = address_;
  ddram_[written] = value;
  // The address counter moves on, from the end of one line to the start of the other.
  if (two_lines_) {
    uint32_t line = written & lcd_line2;
    uint32_t pos = written - line;
    if (increment_)
      address_ = pos + 1 < lcd_line_positions ? written + 1 : line ^ lcd_line2;
    else
      address_ = pos > 0 ? written - 1 : (line ^ lcd_line2) + lcd_line_positions - 1;
  } else {
    uint32_t n = 2 * lcd_line_positions;
    address_ = increment_ ? (written + 1) % n : (written + n - 1) % n;
  }
  busy_until_ = clock_.now_ns() + settings_.timing.instruction_ns;
  if (trace_) trace_->lcd_busy(clock_.now_ns(), busy_until_);

  if (!text_open_) {
    text_open_ = true;
    text_logged_ = false;
  }
  text_time_ = clock_.now_ns();
  if (!text_logged_ && written == lcd_columns - 1) {
    events_.push_back({text_time_, PanelEvent::Kind::display, line(1), 0});
    text_event_ = events_.size() - 1;
    text_logged_ = true;
  } else if (text_logged_ && written < lcd_columns) {
    events_[text_event_].text = line(1);
    events_[text_event_].t_ns = text_time_;
  }
}

void PanelBank::close_text() {
  if (text_open_ && !text_logged_) events_.push_back({text_time_, PanelEvent::Kind::display, line(1), 0});
  text_open_ = false;
  text_logged_ = false;
}

std::string PanelBank::line(int n) const {
  if (n != 1 && n != 2) return {};
  uint32_t start = n == 1 ? 0 : lcd_line2;
  return std::string(ddram_.begin() + start, ddram_.begin() + start + lcd_columns);
}

}  // namespace sim
