/*
 * Assembles the command line and holds the helpers its subcommands share. add_commands sets up the
 * application and lets each group register itself with a reference to one status variable. When a
 * subcommand is parsed, its callback goes through run_command, which turns the body's result or
 * exception into that status.
 */
#include "tools/commands/commands.h"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "host/numbers.h"
#include "host/version.h"
#include "sim/devices/timing_profile.h"

namespace {

class Formatter : public CLI::Formatter {
 public:
  // A description without a newline is shown whole, since find then returns npos.
  std::string make_subcommand(const CLI::App* sub) const override {
    std::string description = sub->get_description();
    std::stringstream out;
    CLI::detail::format_help(out, sub->get_display_name(true), description.substr(0, description.find('\n')),
                             column_width_);
    return out.str();
  }
};

}  // namespace

void add_commands(CLI::App& app, int& status) {
  // Set before the subcommands are added, because each takes over its parent's formatter when it
  // is created.
  app.formatter(std::make_shared<Formatter>());
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string(flashup::tool_version()));
  add_image_commands(app, status);
  add_run_command(app, status);
  add_flash_commands(app, status);
  add_power_cut_command(app, status);
}

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "host/numbers.h"
#include "host/printable.h"
#include "sim/devices/timing_profile.h"

void run_command(int& status, std::string_view name, const std::function<int()>& body) {
  try {
    status = body();
  } catch (const std::exception& e) {
    std::string line = name.empty() ? fmt::format("{}\n", e.what()) : fmt::format("{}: {}\n", name, e.what());
    std::fputs(sim::message_text(line).c_str(), stderr);
    status = exit_usage;
  }
}

sim::TimingProfile timing_option(std::string_view text) {
  std::optional<sim::TimingProfile> profile = sim::parse_timing_profile(text);
  if (!profile) throw flashup::UsageError(fmt::format("--timing {}: not a timing profile (typical or worst)", text));
  return *profile;
}

uint64_t seed_option(std::string_view text) { return flashup::parse_unsigned(text, "--seed", UINT64_MAX); }
