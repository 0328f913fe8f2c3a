// flashup: builds, inspects and dry-runs update images on the simulated board.
#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>

#include "host/output_files.h"
#include "tools/commands/command_names.h"
#include "tools/commands/commands.h"

int main(int argc, char** argv) {
  // A file-size limit (ulimit -f) makes a write fail, as a full disk does, instead of ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
  CLI::App app{"flashup: build, inspect and dry-run update images for the board's flash-update program", "flashup"};
  int status = exit_ok;
  add_commands(app, status);
  std::string unknown = flashup::unknown_name_message(app, argc, argv);
  if (!unknown.empty()) {
    std::fprintf(stderr, "%s\n", unknown.c_str());
    return exit_usage;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) {  // --help, --version
      app.exit(e);
      return flashup::standard_streams_written() ? exit_ok : exit_usage;
    }
    // The message in the tools' style, named after the subcommand it concerns.
    std::string command = "flashup";
    for (const CLI::App* at = &app; !at->get_subcommands().empty();) {
      at = at->get_subcommands().front();
      command += " " + at->get_name();
    }
    std::fprintf(stderr, "%s: %s (%s --help tells more)\n", command.c_str(), e.what(), command.c_str());
    return exit_usage;
  }
  return flashup::standard_streams_written() ? status : exit_usage;
}
