#include "tools/commands/commands.h"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "host/numbers.h"
#include "sim/devices/timing_profile.h"

void run_command(int& status, std::string_view name, const std::function<int()>& body) {
  try {
    status = body();
  } catch (const std::exception& e) {
    std::string line = name.empty() ? fmt::format("{}\n", e.what()) : fmt::format("{}: {}\n", name, e.what());
    std::fputs(line.c_str(), stderr);
    status = exit_usage;
  }
}

sim::TimingProfile timing_option(std::string_view text) {
  std::optional<sim::TimingProfile> profile = sim::parse_timing_profile(text);
  if (!profile) throw flashup::UsageError(fmt::format("--timing {}: not a timing profile (typical or worst)", text));
  return *profile;
}

uint64_t seed_option(std::string_view text) { return flashup::parse_unsigned(text, "--seed", UINT64_MAX); }
