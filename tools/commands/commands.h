// The subcommands of the flashup command line; each adds itself to the application.
#pragma once

#include <CLI/CLI.hpp>

// Exit statuses of every subcommand.
constexpr int exit_ok = 0;       // success; for `run`: the update reached "CODE OK"
constexpr int exit_failed = 1;   // the image is not fit, or the run ended anywhere else
constexpr int exit_usage = 2;    // a usage error, or a file that cannot be read or is not a valid image

void add_image_commands(CLI::App& app, int& status);  // `image build`, `image list`
void add_run_command(CLI::App& app, int& status);     // `run`
void add_flash_commands(CLI::App& app, int& status);  // `flash show`, `flash diff`
void add_power_cut_command(CLI::App& app, int& status);  // `power-cut`
