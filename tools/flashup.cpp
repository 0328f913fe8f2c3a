// flashup: builds, inspects and dry-runs update images on the simulated board.
#include <CLI/CLI.hpp>

#include <csignal>

#include "host/output_files.h"
#include "host/version.h"
#include "tools/commands/commands.h"

int main(int argc, char** argv) {
  // A file-size limit (ulimit -f) makes a write fail, as a full disk does, instead of ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
  CLI::App app{"flashup: build, inspect and dry-run update images for the board's flash-update program"};
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string(flashup::tool_version()));
  int status = exit_ok;
  add_image_commands(app, status);
  add_run_command(app, status);
  add_flash_commands(app, status);
  add_power_cut_command(app, status);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return flashup::standard_streams_written() && code == 0 ? exit_ok : exit_usage;
  }
  return flashup::standard_streams_written() ? status : exit_usage;
}
