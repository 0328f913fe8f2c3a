// The timing profiles of the simulated board: `typical` and `worst` datasheet figures for every device.
#pragma once

#include <optional>
#include <string_view>

#include "sim/board/simulated_board.h"
#include "sim/devices/timing.h"

namespace sim {

std::string_view timing_profile_name(TimingProfile profile);             // "typical" or "worst"
std::optional<TimingProfile> parse_timing_profile(std::string_view name);  // the profile of that name, if any
DisplayTiming display_timing(TimingProfile profile);                     // the display controller's times
FlashTiming flash_timing(TimingProfile profile);                         // the flash chip's operation times
void apply_timing_profile(BoardSettings& settings, TimingProfile profile);  // sets every device's times
// The display controller's execution times at an oscillator of khz (nominal 270 kHz, the slowest 190 kHz):
// they scale with 270 kHz / khz.
void set_display_clock(BoardSettings& settings, uint64_t khz);
constexpr uint64_t display_nominal_khz = 270;
constexpr uint64_t display_slowest_khz = 190;
uint64_t display_khz(TimingProfile profile);  // the oscillator a profile's display times stand for
std::string timing_profile_help();                                       // the profiles' figures, for --help

}  // namespace sim
