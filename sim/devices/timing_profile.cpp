#include "sim/devices/timing_profile.h"

#include <fmt/format.h>

namespace sim {

namespace {

// The display controller's oscillator: nominal, and the slowest its datasheets allow.
constexpr uint64_t lcd_nominal_khz = display_nominal_khz;
constexpr uint64_t lcd_slowest_khz = display_slowest_khz;

// A time of the controller at the nominal oscillator, at an oscillator of khz: execution times scale with
// the clock (the datasheets give them at 270 kHz).
constexpr uint64_t at_oscillator(uint64_t ns, uint64_t khz) { return (ns * lcd_nominal_khz + khz - 1) / khz; }

}  // namespace

std::string_view timing_profile_name(TimingProfile profile) {
  return profile == TimingProfile::worst ? "worst" : "typical";
}

std::optional<TimingProfile> parse_timing_profile(std::string_view name) {
  if (name == "typical") return TimingProfile::typical;
  if (name == "worst") return TimingProfile::worst;
  return std::nullopt;
}

DisplayTiming display_timing(TimingProfile profile) {
  DisplayTiming t;
  if (profile == TimingProfile::worst) {
    t.instruction_ns = at_oscillator(t.instruction_ns, lcd_slowest_khz);
    t.clear_ns = at_oscillator(t.clear_ns, lcd_slowest_khz);
    t.power_on_ns = 40'000'000;  // the datasheets' wait for a supply that rises to 2.7 V only
  }
  return t;
}

uint64_t display_khz(TimingProfile profile) {
  return profile == TimingProfile::worst ? lcd_slowest_khz : lcd_nominal_khz;
}

void set_display_clock(BoardSettings& settings, uint64_t khz) {
  DisplayTiming nominal;
  settings.panel.timing.instruction_ns = at_oscillator(nominal.instruction_ns, khz);
  settings.panel.timing.clear_ns = at_oscillator(nominal.clear_ns, khz);
}

FlashTiming flash_timing(TimingProfile profile) {
  FlashTiming t;
  if (profile == TimingProfile::worst) {
    // Every operation takes its maximum time and ends just as the chip's time limit is reached.
    t.word_program_ns = t.word_program_limit_ns;
    t.sector_erase_ns = t.sector_erase_limit_ns;
  }
  return t;
}

void apply_timing_profile(BoardSettings& settings, TimingProfile profile) {
  settings.panel.timing = display_timing(profile);
  settings.flash.timing = flash_timing(profile);
}

std::string timing_profile_help() {
  auto line = [](TimingProfile p) {
    DisplayTiming d = display_timing(p);
    FlashTiming f = flash_timing(p);
    return fmt::format(
        "  {:<8} display {:.1f} us per instruction or character, {:.2f} ms clear, {} ms after power-on;\n"
        "           flash {} us per word program, {:.1f} s per sector erase\n",
        timing_profile_name(p), static_cast<double>(d.instruction_ns) / 1e3, static_cast<double>(d.clear_ns) / 1e6,
        d.power_on_ns / 1'000'000, f.word_program_ns / 1000, static_cast<double>(f.sector_erase_ns) / 1e9);
  };
  return "Timing profiles (--timing):\n" + line(TimingProfile::typical) + line(TimingProfile::worst);
}

}  // namespace sim
