// The simulated board's virtual clock: nanoseconds of board time, advanced by bus accesses and device work.
#pragma once

#include <cstdint>

#include "board/address_map.h"

namespace sim {

class Clock {
 public:
  uint64_t now_ns() const { return now_; }
  void advance(uint64_t ns) { now_ += ns; }                          // time passes by ns
  void advance_to(uint64_t t) { if (t > now_) now_ = t; }            // time passes up to t
  uint64_t ticks() const { return now_ * timer_ticks_per_second / 1'000'000'000ULL; }  // counter ticks since the run began

 private:
  uint64_t now_ = 0;
};

}  // namespace sim
