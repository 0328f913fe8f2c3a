// The subcommands of the flashup command line; each adds itself to the application.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string_view>

// Exit statuses of every subcommand.
constexpr int exit_ok = 0;       // success; for `run`: the update reached "CODE OK"
constexpr int exit_failed = 1;   // the image is not fit, or the run ended anywhere else
constexpr int exit_usage = 2;    // a usage error, or a file that cannot be read or is not a valid image

// The name of an output that goes to stdout (whatever else stdout carried then goes to stderr).
constexpr const char* report_to_stdout = "-";

// Runs a subcommand's body and sets status from it; anything it throws (a usage error, a file that cannot be read
// or is not a valid image) is exit status 2 with one line on stderr: "flashup COMMAND: what is wrong".
void run_guarded(int& status, std::string_view command, const std::function<int()>& body);

// The whole command line: --version, every subcommand below, and a help that lists each subcommand by the first
// line of its description (the rest is for its own --help).
void add_commands(CLI::App& app, int& status);

void add_image_commands(CLI::App& app, int& status);  // `image build`, `image list`
void add_run_command(CLI::App& app, int& status);     // `run`
void add_flash_commands(CLI::App& app, int& status);  // `flash show`, `flash diff`
void add_power_cut_command(CLI::App& app, int& status);  // `power-cut`
