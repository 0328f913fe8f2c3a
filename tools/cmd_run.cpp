#include "tools/commands.h"

void add_run_command(CLI::App& app, int&) {
  app.add_subcommand("run", "Run an update image on the simulated board");
}
