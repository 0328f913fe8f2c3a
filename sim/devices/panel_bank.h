// The front-panel register bank and its panel bus, with the LED latch and the key rows on the bus.
//
// The bank holds 16-bit registers at 0x60000000 + offset: 0x02 strobe, 0x04,
// 0x06 and 0x50 set-up registers, 0x08 bus lines, 0x0C key read-back, 0x52
// data. Any other offset, any width but 16 bits, a read of a register that is
// only written or a write of the read-back register ends the run as
// bus_error.
//
// The bus lines, bits 7-12 of register 0x08:
//   bit 7       resets the bus interface while it is 1 (back to the start of a cycle);
//   bit 8       write strobe, active low;
//   bits 9-11   select lines, active low, one at a time: bit 9 key row 0,
//               bit 10 LED latch or key row 1, bit 11 display or key row 2;
//   bit 12      on a write to the display its register select (0 instruction,
//               1 data); on a key row its read strobe, active low.
// 0x1F00 is the idle state. A select sequence is four writes: the select word
// (from idle), the strobe word (the same lines with one strobe pulled low: the
// write strobe for a device, the read strobe for a key row), the select word
// again, idle. The strobe word is where a byte reaches its device or a key
// row is sampled into the read-back register; word 3 must repeat word 1 and
// word 4 must be idle. The known selects are 0x1B00, 0x0700 and 0x1700 for
// writes (LED latch, display instruction, display data) and 0x1D00, 0x1B00,
// 0x1700 for reads (key rows 0, 1, 2); any other sequence ends the run.
//
// One bus cycle, in this order: a strobe pulse on register 0x02 (bit 1 set,
// then clear; repeated pulses are allowed), the read-select sequence of a key
// row, the data byte written to 0x52, a second strobe pulse, the write-select
// sequence of a device, and a read of 0x0C, which returns the sampled row in
// its low byte and ends the cycle. Anything out of this order ends the run
// as bus_error, with a message naming what came after what.
//
// The display controller on the bus is sim/devices/display_controller.h;
// bit 0 of register 0x04 powers the panel and with it the controller.
//
// Events: every value the LED latch takes is a `leds` event, and a byte to the
// LED latch ends the display's text being written.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/board/clock.h"
#include "sim/board/device.h"
#include "sim/board/events.h"
#include "sim/board/run_control.h"
#include "sim/devices/display_controller.h"
#include "sim/devices/timing.h"

namespace sim {

class Trace;

struct PanelSettings {
  std::array<uint8_t, 3> key_rows = {0xFF, 0xFF, 0xFF};  // value read back per key row; 0xFF: no key pressed
  DisplayTiming timing;  // the display controller's execution times and initialisation waits
  bool trace = false;  // keep every register access and every bus byte (tests)
};

// One access of the register bank, as the trace keeps it.
struct PanelAccess {
  uint64_t t_ns = 0;
  bool write = false;
  uint32_t offset = 0;  // from 0x60000000
  uint16_t value = 0;

  bool operator==(const PanelAccess&) const = default;
};

class PanelBank : public Device {
 public:
  PanelBank(Clock& clock, RunControl& run, EventLog& events, PanelSettings settings);
  uint32_t read(uint32_t addr, unsigned width) override;
  void write(uint32_t addr, unsigned width, uint32_t value) override;

  std::string line(int n) const { return display_.line(n); }  // the 16 characters the display shows on line n (1 or 2)
  bool display_on() const { return display_.display_on(); }
  uint32_t leds() const { return leds_; }  // the last value written to the LED latch
  uint32_t lcd_address() const { return display_.address(); }  // the display controller's address counter
  void set_trace(Trace* trace) {  // tells the trace every register write, busy time and LED byte
    trace_ = trace;
    display_.set_trace(trace);
  }

  const std::vector<PanelByte>& lost_bytes() const { return display_.lost_bytes(); }  // bytes the busy display lost
  const std::vector<PanelAccess>& accesses() const { return accesses_; }  // with trace: every register access
  const std::vector<PanelByte>& bus_bytes() const { return bus_bytes_; }  // with trace: every byte delivered

 private:
  // Where the bus interface is inside a cycle.
  enum class Phase { idle, strobed, row_sampled, data_set, data_strobed, delivered };

  void write_strobe(uint16_t value);
  void write_lines(uint16_t value);
  void select_step(uint16_t lines);
  void strobe_word(uint16_t select, uint16_t lines);
  void deliver(PanelTarget target, uint8_t value);
  void fail(const std::string& message);          // ends the run as bus_error
  void out_of_order(const std::string& what);      // ... naming what came after what

  Clock& clock_;
  RunControl& run_;
  EventLog& events_;
  PanelSettings settings_;

  Phase phase_ = Phase::idle;
  uint16_t strobe_reg_ = 0;
  uint16_t lines_ = 0x1F;        // bits 8-12 of register 0x08, shifted down
  int select_pos_ = 0;           // words of the current select sequence seen so far, 0 between sequences
  uint16_t select_word_ = 0;     // word 1 of the current select sequence
  uint8_t data_ = 0;             // register 0x52's low byte
  uint8_t read_back_ = 0;        // the key row sampled by the last read strobe

  DisplayController display_;
  uint32_t leds_ = 0;
  std::vector<PanelAccess> accesses_;
  std::vector<PanelByte> bus_bytes_;
  Trace* trace_ = nullptr;
};

}  // namespace sim
