// A waveform of a run: what the devices of the simulated board do, as signals of a VCD file over board time.
//
// The devices call it where their state changes (never per bus cycle of the
// flash): the panel bank on each register write, the display controller when
// it starts executing, the LED latch when it takes a byte, the flash chip when
// a program or erase starts and ends, a serial port when a byte starts. The
// trace turns that into the lines a logic analyser would show:
//   panel      panel_strobe (register 0x02 bit 1), panel_reset (0x08 bit 7),
//              panel_wr_n (bit 8), panel_sel0_n..panel_sel2_n (bits 9-11),
//              panel_rs_rd_n (bit 12), panel_data (register 0x52, 8 bits);
//   lcd        lcd_e (display selected with the write strobe low), lcd_rs,
//              lcd_db (8 bits), lcd_busy (executing an instruction or character);
//   led_latch  leds (8 bits);
//   flash      flash_ry_by_n (low while a program or erase runs), flash_sector
//              (7 bits: the sector of the last program or erase);
//   uart       uart_c_tx, uart_b_tx: start bit, eight data bits from bit 0,
//              stop bit, at the port's rate; high while idle;
//   run        one event per outcome, at the moment the run ended, and one per
//              kind of violation, at the moment each happened.
// A change the devices announce ahead (a byte's later bits, the end of a busy
// time) waits in the trace until board time reaches it, so the file is written
// in time order as the run goes.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <queue>
#include <vector>

#include "sim/board/run_control.h"
#include "sim/trace/vcd_writer.h"

namespace sim {

class Trace {
 public:
  static constexpr uint64_t never = std::numeric_limits<uint64_t>::max();

  Trace(VcdWriter::Output output, VcdWindow window = {}, bool split_vectors = false);  // writes the header
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  void panel_write(uint64_t t_ns, uint32_t offset, uint16_t value);  // a write to the panel bank's register
  void lcd_busy(uint64_t t_ns, uint64_t until_ns);                  // the display controller executes until until_ns
  void leds(uint64_t t_ns, uint8_t value);                          // the LED latch takes a byte
  void flash_busy(uint64_t t_ns, int sector, uint64_t done_ns);     // a program or erase starts; done_ns: end or never
  void flash_ready(uint64_t t_ns);                                  // the operation ended (done, abandoned or cut)
  void serial_byte(char port, uint64_t t_ns, uint8_t byte, uint64_t byte_ns);  // a byte's start bit begins
  void watch(const ViolationLog& log);          // marks each violation the log gets from now on
  void finish(uint64_t t_ns, Outcome outcome);  // the run ended: its event, the changes still waiting, the file's end

 private:
  struct Pending {
    uint64_t t_ns;
    uint64_t order;
    int signal;
    uint64_t value;
    bool event;
    bool operator>(const Pending& other) const {
      return t_ns != other.t_ns ? t_ns > other.t_ns : order > other.order;
    }
  };
  // A signal that goes back to a resting value at a time that may still move (a busy line).
  struct Deadline {
    int signal;
    uint64_t rest;
    uint64_t at_ns = never;
  };

  void advance(uint64_t t_ns);  // writes every waiting change up to t_ns, in time order
  void later(uint64_t t_ns, int signal, uint64_t value, bool event = false);

  VcdWriter vcd_;
  int strobe_, reset_, wr_n_, rs_rd_n_, data_, lcd_e_, lcd_rs_, lcd_db_, lcd_busy_, leds_, ry_by_n_, sector_,
      uart_c_, uart_b_;
  std::array<int, 3> sel_n_{};
  std::vector<int> outcome_events_;    // by outcome
  std::vector<int> violation_events_;  // by kind of violation
  const ViolationLog* violations_ = nullptr;
  size_t violations_seen_ = 0;
  std::priority_queue<Pending, std::vector<Pending>, std::greater<>> pending_;
  uint64_t order_ = 0;
  uint64_t now_ = 0;          // the latest time written
  uint64_t last_bit_ns_ = 0;  // when the last byte sent has left its port
  Deadline lcd_idle_;
  Deadline flash_ready_;
};

}  // namespace sim
