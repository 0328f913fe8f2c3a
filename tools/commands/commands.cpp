#include "tools/commands/commands.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <sstream>
#include <string>

#include "host/version.h"

namespace {

class Formatter : public CLI::Formatter {
 public:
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
  app.formatter(std::make_shared<Formatter>());
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string(flashup::tool_version()));
  add_image_commands(app, status);
  add_run_command(app, status);
  add_flash_commands(app, status);
  add_power_cut_command(app, status);
}

void run_guarded(int& status, std::string_view command, const std::function<int()>& body) {
  try {
    status = body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "flashup %s: %s\n", std::string(command).c_str(), e.what());
    status = exit_usage;
  }
}
