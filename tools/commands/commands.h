// The subcommands of the flashup command line; each adds itself to the application.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <string_view>

#include "sim/devices/timing.h"

// Exit statuses of every subcommand.
constexpr int exit_ok = 0;       // success; for `run`: the update reached "CODE OK"
constexpr int exit_failed = 1;   // the image is not fit, or the run ended anywhere else
constexpr int exit_usage = 2;    // a usage error, or a file that cannot be read or is not a valid image

// The name of an output that goes to stdout (whatever else stdout carried then goes to stderr).
constexpr const char* report_to_stdout = "-";

// The whole command line: --version, every subcommand below, and a help that lists each subcommand by the first
// line of its description (the rest is for its own --help).
void add_commands(CLI::App& app, int& status);

void add_image_commands(CLI::App& app, int& status);  // `image build`, `image list`
void add_run_command(CLI::App& app, int& status);     // `run`
void add_flash_commands(CLI::App& app, int& status);  // `flash show`, `flash diff`
void add_power_cut_command(CLI::App& app, int& status);  // `power-cut`

// Runs a subcommand's body and sets status to what it returns; an exception it throws (a usage error, a file
// that cannot be read, an image that is not valid) is printed on stderr after "NAME: " (the bare message when
// name is empty) and gives exit_usage.
void run_command(int& status, std::string_view name, const std::function<int()>& body);

sim::TimingProfile timing_option(std::string_view text);  // --timing typical|worst; UsageError otherwise
uint64_t seed_option(std::string_view text);              // --seed, 64 bits; UsageError otherwise
