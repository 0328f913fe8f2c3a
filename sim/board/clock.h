// The simulated board's virtual clock: nanoseconds of board time, advanced by bus accesses and device work.
//
// It also recognises poll loops, the only place where time may jump: a busy device moves the clock to its
// next event only on a read that is at least the poll_reads_to_jump-th read in a row of the same device
// address, with no other device access between. A driver that reads a busy status once and goes on meets
// the device still busy. With exact polls nothing jumps: every read is one bus cycle of board time.
#pragma once

#include <cstdint>

#include "board/address_map.h"

namespace sim {

constexpr uint64_t poll_reads_to_jump = 3;

class Clock {
 public:
  uint64_t now_ns() const { return now_; }
  void advance(uint64_t ns) { now_ += ns; }                          // time passes by ns
  void advance_to(uint64_t t) { if (t > now_) now_ = t; }            // time passes up to t
  // Counter ticks since the run began.
  uint64_t ticks() const { return now_ * timer_ticks_per_second / 1'000'000'000ULL; }

  // Every device access tells the clock, before the device answers.
  void device_read(uint32_t addr) {
    poll_reads_ = addr == poll_addr_ ? poll_reads_ + 1 : 1;
    poll_addr_ = addr;
  }
  void device_write() { poll_reads_ = 0; }
  // The read being answered belongs to a recognised poll loop and time may jump to the device's next event.
  bool in_poll() const { return poll_reads_ >= poll_reads_to_jump && !exact_polls_; }
  // A recognised poll's jump towards a device's event: time passes to the last read of the poll before it,
  // so that the poll's next read (period ns later) is the first at or after the event, at the very moment
  // it is when every read is one bus cycle. The two ways give the same board times.
  void jump_toward(uint64_t event, uint64_t period) {
    if (event > now_) now_ += (event - now_ - 1) / period * period;
  }
  void set_exact_polls(bool on) { exact_polls_ = on; }
  bool exact_polls() const { return exact_polls_; }

 private:
  uint64_t now_ = 0;
  uint32_t poll_addr_ = 0;
  uint64_t poll_reads_ = 0;  // reads in a row of poll_addr_
  bool exact_polls_ = false;
};

}  // namespace sim
