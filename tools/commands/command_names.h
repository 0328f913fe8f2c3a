// Subcommand and option names checked before the command line is parsed, so that a typo gets the names it was
// probably meant to be instead of a message about something else ("A subcommand is required").
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace flashup {

// The edit distance between two names (insertions, deletions, substitutions and swaps of neighbours).
size_t name_distance(std::string_view a, std::string_view b);

// The known names nearest to a name, best first: those within a third of its length in edits.
std::vector<std::string> nearest_names(std::string_view name, const std::vector<std::string>& known);

// Walks argv through app's subcommands and their options. Returns the message for the first unknown subcommand
// or option ("flashup flash: unknown subcommand shw; did you mean show?"), or "" when every name is known.
std::string unknown_name_message(const CLI::App& app, int argc, const char* const* argv);

}  // namespace flashup
