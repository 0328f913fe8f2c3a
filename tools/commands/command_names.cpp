/*
 * Finds the first misspelt subcommand or option in the raw arguments and words a message with
 * likely corrections. unknown_name_message walks argv with a current command that descends at each
 * subcommand, so a name is looked up only among those of the command it follows. On a miss,
 * suggestion asks nearest_names for candidates, which ranks them by name_distance. The walk only
 * reads the application and does its own splitting of values from names, so every subcommand and
 * option has to be registered before it is called.
 */
#include "tools/commands/command_names.h"

#include <fmt/format.h>

#include <algorithm>

#include "host/printable.h"

namespace flashup {

namespace {

// Every spelling of an app's options: --long and -s.
std::vector<std::string> option_names(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::Option* opt : app.get_options()) {
    for (const std::string& n : opt->get_lnames()) names.push_back("--" + n);
    for (const std::string& n : opt->get_snames()) names.push_back("-" + n);
  }
  return names;
}

// The library stores names without dashes, so they are stripped before an exact comparison. The
// caller has to cut off any "=value" or attached value first. Returns null when this command has
// no such option; parent commands are not searched.
const CLI::Option* find_option(const CLI::App& app, std::string_view name) {
  for (const CLI::Option* opt : app.get_options()) {
    if (name.starts_with("--")) {
      for (const std::string& n : opt->get_lnames())
        if (name.substr(2) == n) return opt;
    } else {
      for (const std::string& n : opt->get_snames())
        if (name.substr(1) == n) return opt;
    }
  }
  return nullptr;
}

// With no near name the whole list is shown. Otherwise the last candidate is joined by "or": three
// of them read "a, b or c".
std::string suggestion(std::string_view name, const std::vector<std::string>& known, std::string_view what) {
  std::vector<std::string> near = nearest_names(name, known);
  if (near.empty()) return fmt::format("; {} are: {}", what, fmt::join(known, ", "));
  if (near.size() == 1) return fmt::format("; did you mean {}?", near[0]);
  return fmt::format("; did you mean {} or {}?", fmt::join(near.begin(), near.end() - 1, ", "), near.back());
}

}  // namespace

// d[i][j] is the distance between the first i characters of a and the first j of b, so the first
// row and column are plain lengths. "shw" to "show" gives 1.
size_t name_distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swap of neighbours costs one edit instead of two substitutions: "--quite" to "--quiet"
      // is 1.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

std::vector<std::string> nearest_names(std::string_view name, const std::vector<std::string>& known) {
  // At least one edit is allowed, so that names under three characters can still match. The dashes
  // count: "--quite" has 7 characters and allows 7 / 3 = 2.
  size_t limit = std::max<size_t>(1, name.size() / 3);
  std::vector<std::pair<size_t, std::string>> scored;
  for (const std::string& k : known) {
    size_t dist = name_distance(name, k);
    if (dist <= limit) scored.emplace_back(dist, k);
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<std::string> out;
  // Only names tied for the smallest distance are kept, and the stable sort leaves them in the
  // order they were registered.
  for (const auto& [dist, k] : scored)
    if (dist == scored.front().first) out.push_back(k);
  return out;
}

std::string unknown_name_message(const CLI::App& app, int argc, const char* const* argv) {
  const CLI::App* current = &app;
  std::string path = "flashup";
  bool skip_value = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (skip_value) {
      skip_value = false;
      continue;
    }
    if (arg == "--") return "";  // everything after it is positional
    // A lone "-" and negative numbers such as -5 are not options; they fall through to the
    // subcommand check.
    if (arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9')) {
      std::string_view name = arg.substr(0, arg.find('='));
      if (!name.starts_with("--")) name = name.substr(0, 2);  // -j8 is -j with 8
      const CLI::Option* opt = find_option(*current, name);
      if (!opt)
        return fmt::format("{}: unknown option {}{}", path, sim::printable(name),
                           suggestion(name, option_names(*current), "its options"));
      // The next argument is this option's value only if the option needs one and none is
      // attached: "--seed 7" skips 7, while "--seed=7" and "-j8" skip nothing. Without the skip, a
      // value could be taken for a subcommand.
      skip_value = opt->get_expected_min() > 0 && arg.find('=') == std::string_view::npos && arg.size() == name.size();
      continue;
    }
    // Passing a filter makes the library return all registered subcommands; without one it returns
    // only those already parsed.
    std::vector<const CLI::App*> subs = current->get_subcommands([](const CLI::App*) { return true; });
    if (subs.empty()) continue;  // a positional argument
    auto sub = std::find_if(subs.begin(), subs.end(), [&](const CLI::App* s) { return s->get_name() == arg; });
    if (sub == subs.end()) {
      std::vector<std::string> names;
      for (const CLI::App* s : subs) names.push_back(s->get_name());
      return fmt::format("{}: unknown subcommand {}{}", path, sim::printable(arg),
                         suggestion(arg, names, "its subcommands"));
    }
    current = *sub;
    path += " " + (*sub)->get_name();
  }
  return "";
}

}  // namespace flashup
