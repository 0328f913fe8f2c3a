/*
 * Decides whether the display controller can take a byte from the panel bus, and carries out those
 * it takes on the display memory, address counter and mode flags. receive() asks takes() first; an
 * accepted byte goes to instruction() or character(), which set the busy time that the next
 * takes() checks against the shared clock. Characters also build up a burst of text, tracked by
 * the text_ fields, that ends as one event in the log.
 */
#include "sim/devices/display_controller.h"

#include <fmt/format.h>

#include "sim/trace/trace.h"

namespace sim {

namespace {

constexpr int lcd_init_sets = 3;              // function sets of the initialisation by instructions
constexpr uint32_t lcd_line2 = 0x40;
constexpr uint32_t lcd_line_positions = 40;  // per line in two-line mode
constexpr uint32_t lcd_columns = 16;

std::string byte_text(const PanelByte& byte) {
  if (byte.target == PanelTarget::lcd_instruction) return fmt::format("display instruction 0x{:02x}", byte.value);
  if (byte.value >= 0x20 && byte.value < 0x7F) return fmt::format("display data 0x{:02x} '{}'", byte.value,
                                                                   static_cast<char>(byte.value));
  return fmt::format("display data 0x{:02x}", byte.value);
}

double seconds(uint64_t ns) { return static_cast<double>(ns) / 1e9; }

}  // namespace

DisplayController::DisplayController(Clock& clock, RunControl& run, EventLog& events, const DisplayTiming& timing)
    : clock_(clock), run_(run), events_(events), timing_(timing) {
  // Without the spaces, a first text shorter than the line would be logged with zero bytes behind
  // it.
  ddram_.fill(' ');
}

void DisplayController::fail(const std::string& message) { run_.end(Outcome::bus_error, "front panel: " + message); }

void DisplayController::power_on() {
  // A later write with the power bit still set must not start the wait again.
  if (powered_) return;
  powered_ = true;
  powered_at_ = clock_.now_ns();
  busy_until_ = powered_at_ + timing_.power_on_ns;
  if (trace_) trace_->lcd_busy(powered_at_, busy_until_);
}

// Checks power, then the running wait, then the initialisation order; the first that fails gives
// the expected text. A byte arriving exactly at busy_until_ is taken.
bool DisplayController::takes(const PanelByte& byte) {
  uint64_t now = clock_.now_ns();
  ViolationKind kind = ViolationKind::display_init;
  std::string expected;
  if (!powered_) {
    expected = "the panel powered first (bit 0 of register 0x04), then the power-on wait";
  } else if (now < busy_until_) {
    // Until the third function set is taken, a running wait belongs to the initialisation and
    // keeps the kind display_init.
    if (init_sets_ >= lcd_init_sets) kind = ViolationKind::display_busy;
    expected = wait_text();
  } else if (init_sets_ < lcd_init_sets &&
             !(byte.target == PanelTarget::lcd_instruction && (byte.value & 0xF0) == 0x30)) {
    expected = fmt::format("a function set for the 8-bit interface (0x3_) as step {} of the initialisation",
                           init_sets_ + 1);
  } else {
    return true;
  }
  run_.violations().add({kind, now, byte_text({now, byte.target, byte.value, true}), address_, std::move(expected)});
  return false;
}

// The count of function sets tells which wait is running. In cases 1 and 2 last_taken_ is the
// function set that began it, since takes() lets nothing else through before the third.
std::string DisplayController::wait_text() const {
  switch (init_sets_) {
    case 0:
      return fmt::format("{:.0f} ms after power-on (the panel powered at {:.6f} s)",
                         static_cast<double>(timing_.power_on_ns) / 1e6, seconds(powered_at_));
    case 1:
      return fmt::format("{:.1f} ms after the first function set of the initialisation (at {:.6f} s)",
                         static_cast<double>(timing_.first_set_ns) / 1e6, seconds(last_taken_.t_ns));
    case 2:
      return fmt::format("{:.0f} us after the second function set of the initialisation (at {:.6f} s)",
                         static_cast<double>(timing_.second_set_ns) / 1e3, seconds(last_taken_.t_ns));
    default:
      return fmt::format("the controller ready at {:.6f} s, {:.1f} us after it took {} at {:.6f} s",
                         seconds(busy_until_), static_cast<double>(busy_until_ - last_taken_.t_ns) / 1e3,
                         byte_text(last_taken_), seconds(last_taken_.t_ns));
  }
}

bool DisplayController::receive(const PanelByte& byte) {
  if (!takes(byte)) {
    PanelByte lost = byte;
    lost.lost = true;
    lost_.push_back(lost);
    return false;
  }
  last_taken_ = byte;
  if (byte.target == PanelTarget::lcd_instruction)
    instruction(byte.value);
  else
    character(byte.value);
  // An instruction that is not modelled also returns true: it was not lost, but fail() has ended
  // the run.
  return true;
}

// The highest set bit selects the instruction, so the tests must run from bit 7 down: 0xC0 is
// set-address 0x40, although bit 6 is set too. A byte of 0x00 matches no branch and just takes the
// normal execution time.
void DisplayController::instruction(uint8_t value) {
  // Any instruction but a set-address into line 2 ends the text being written.
  if (!(two_lines_ && (value & 0x80) && (value & 0x7F) >= lcd_line2)) end_text();
  uint64_t busy = timing_.instruction_ns;
  if (value & 0x80) {
    uint32_t address = value & 0x7F;
    // Two-line mode has 0x00-0x27 and 0x40-0x67, one-line mode 0x00-0x4F. So 0xA8, address 0x28,
    // is refused with two lines and taken with one. The check also keeps address_ inside ddram_.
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
    // The first two function sets start the long waits; the third, and later ones, take the normal
    // instruction time.
    if (init_sets_ < lcd_init_sets) {
      ++init_sets_;
      if (init_sets_ == 1) busy = timing_.first_set_ns;
      if (init_sets_ == 2) busy = timing_.second_set_ns;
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
    // Return home leaves the display memory as it is, unlike clear below.
    address_ = 0;
    busy = timing_.clear_ns;
  } else if (value & 0x01) {
    ddram_.fill(' ');
    address_ = 0;
    // Clear also turns a decrementing entry mode back to incrementing.
    increment_ = true;
    busy = timing_.clear_ns;
  }
  busy_until_ = clock_.now_ns() + busy;
  if (trace_) trace_->lcd_busy(clock_.now_ns(), busy_until_);
}

void DisplayController::character(uint8_t value) {
  uint32_t written = address_;
  ddram_[written] = value;
  // The address counter moves on, from the end of one line to the start of the other.
  if (two_lines_) {
    // line is 0 or 0x40, and the XOR switches between them. Counting up, 0x27 has pos 39 and goes
    // to 0x40, and 0x67 goes to 0; counting down, 0x40 goes to 0x27.
    uint32_t line = written & lcd_line2;
    uint32_t pos = written - line;
    if (increment_)
      address_ = pos + 1 < lcd_line_positions ? written + 1 : line ^ lcd_line2;
    else
      address_ = pos > 0 ? written - 1 : (line ^ lcd_line2) + lcd_line_positions - 1;
  } else {
    uint32_t n = 2 * lcd_line_positions;
    // Adding n before taking 1 off keeps the unsigned value from wrapping below zero: from 0,
    // counting down, (0 + 80 - 1) % 80 is 79.
    address_ = increment_ ? (written + 1) % n : (written + n - 1) % n;
  }
  busy_until_ = clock_.now_ns() + timing_.instruction_ns;
  if (trace_) trace_->lcd_busy(clock_.now_ns(), busy_until_);

  if (!text_open_) {
    text_open_ = true;
    text_logged_ = false;
  }
  text_time_ = clock_.now_ns();
  if (!text_logged_ && written == lcd_columns - 1) {
    events_.push_back({text_time_, PanelEvent::Kind::display, line(1), 0});
    // An index, as a pointer into the vector could dangle after a later push.
    text_event_ = events_.size() - 1;
    text_logged_ = true;
  } else if (text_logged_ && written < lcd_columns) {
    events_[text_event_].text = line(1);
    events_[text_event_].t_ns = text_time_;
  }
}

void DisplayController::end_text() {
  if (text_open_ && !text_logged_) events_.push_back({text_time_, PanelEvent::Kind::display, line(1), 0});
  text_open_ = false;
  text_logged_ = false;
}

// Reads the first 16 of the line's positions from memory, whether or not the display is on. Other
// values of n give an empty string.
std::string DisplayController::line(int n) const {
  if (n != 1 && n != 2) return {};
  uint32_t start = n == 1 ? 0 : lcd_line2;
  return std::string(ddram_.begin() + start, ddram_.begin() + start + lcd_columns);
}

}  // namespace sim
