// The two-line character display controller on the panel bus, in 8-bit mode.
//
// It runs the instruction set of the usual two-line character display
// controllers: function set, display on/off control, clear, return home, entry
// mode, set display-data address, and character writes into the display-data
// memory (line 1 at 0x00, line 2 at 0x40, 40 positions each). Each instruction
// or character keeps it busy for its execution time (DisplayTiming: 37 us,
// clear and return home 1.52 ms at the nominal oscillator). It gets its power
// with the panel (power_on()). Then it takes the initialisation by
// instructions: nothing before the power-on wait has passed, then three
// function sets for the 8-bit interface, the second at least 4.1 ms after the
// first, the third at least 100 us after the second; from the third on, every
// instruction and character only once the one before has been executed. A
// byte that reaches it when it cannot take it (unpowered, busy, within an
// initialisation wait, or anything but a function set during the
// initialisation) is lost: it changes nothing, the address counter does not
// move, the character is missing from the display. Each lost byte is a
// violation of the run (sim/board/violations.h), and the run goes on.
// Instructions the model does not carry (cursor or display shift,
// character-generator addresses, 4-bit mode, display shift on entry) end the
// run as bus_error.
//
// Events: every display on/off control instruction carried out is a
// `display_on` event; every text is one `display` event holding the 16
// characters of line 1 at its last character. A text is a burst of characters
// that a set-address into line 1, any other instruction, or a byte to another
// device of the bus (end_text()) ends (a set-address into line 2 continues it).
// Its event is recorded as soon as the burst writes the last position of line 1
// (address 0x0F), later characters of the same burst that change line 1 update
// that event, and a shorter burst is recorded when it ends; every text of the
// program ends on position 15 or is followed by another panel byte, so the last
// text is in the log when the run ends.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/board/clock.h"
#include "sim/board/events.h"
#include "sim/board/run_control.h"
#include "sim/devices/timing.h"

namespace sim {

class Trace;

// Where a byte on the panel bus goes.
enum class PanelTarget { led_latch, lcd_instruction, lcd_data };

// One byte that reached a device over the panel bus.
struct PanelByte {
  uint64_t t_ns = 0;
  PanelTarget target = PanelTarget::led_latch;
  uint8_t value = 0;
  bool lost = false;  // the display controller was still busy

  bool operator==(const PanelByte&) const = default;
};

class DisplayController {
 public:
  DisplayController(Clock& clock, RunControl& run, EventLog& events, const DisplayTiming& timing);

  void power_on();                   // the panel gets power: the power-on wait begins (once)
  bool receive(const PanelByte& byte);  // an instruction or character from the bus; false: lost, a violation
  void end_text();                   // a byte to another device of the bus ends the text being written

  std::string line(int n) const;     // the 16 characters shown on line n (1 or 2)
  bool display_on() const { return display_on_; }
  uint32_t address() const { return address_; }  // the address counter
  const std::vector<PanelByte>& lost_bytes() const { return lost_; }  // bytes it could not take
  void set_trace(Trace* trace) { trace_ = trace; }  // tells the trace every busy time

 private:
  bool takes(const PanelByte& byte);  // false: the byte is lost, a violation
  std::string wait_text() const;      // what the controller waits for now
  void instruction(uint8_t value);
  void character(uint8_t value);
  void fail(const std::string& message);  // ends the run as bus_error

  Clock& clock_;
  RunControl& run_;
  EventLog& events_;
  DisplayTiming timing_;

  std::array<uint8_t, 128> ddram_{};
  uint32_t address_ = 0;
  bool increment_ = true;
  bool two_lines_ = false;
  bool display_on_ = false;
  bool powered_ = false;
  uint64_t powered_at_ = 0;
  int init_sets_ = 0;            // function sets of the initialisation taken so far (3 when done)
  uint64_t busy_until_ = 0;      // the controller takes the next byte from then on
  PanelByte last_taken_;         // the last byte it took
  bool text_open_ = false;       // a burst of characters is going on
  bool text_logged_ = false;     // ... and its event is in the log already, at text_event_
  size_t text_event_ = 0;
  uint64_t text_time_ = 0;       // when the burst's last character arrived
  std::vector<PanelByte> lost_;
  Trace* trace_ = nullptr;
};

}  // namespace sim
