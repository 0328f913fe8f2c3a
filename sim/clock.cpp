/*
 * Converts board time in nanoseconds to whole timer ticks, rounding down.
 */
#include "sim/clock.h"

#include "board/address_map.h"

namespace sim {

uint64_t Clock::ticks() const {
  return now_ * timer_ticks_per_second / 1'000'000'000ULL;
}

}  // namespace sim
