// Typos on the command line: the message names what is unknown and the names it was probably meant to be.
#include "tools/commands/command_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/commands/commands.h"

namespace {

TEST(CommandNames, UnknownNamesGetTheNearestKnownOnes) {
  CLI::App app{"flashup"};
  int status = 0;
  add_commands(app, status);
  // An empty message means that the command line passes.
  struct Case {
    std::vector<const char*> argv;
    std::string message;
  };
  // Where a near name exists the message suggests it, and a value joined by = is left out, as with
  // --tming=worst. Nothing is close enough to fly, so that message lists the subcommands instead.
  const std::vector<Case> cases = {
      {{"flashup", "powercut"}, "flashup: unknown subcommand powercut; did you mean power-cut?"},
      {{"flashup", "flash", "shw", "a.bin"}, "flashup flash: unknown subcommand shw; did you mean show?"},
      {{"flashup", "image", "lst", "u.elf"}, "flashup image: unknown subcommand lst; did you mean list?"},
      {{"flashup", "run", "--hlep"}, "flashup run: unknown option --hlep; did you mean --help?"},
      {{"flashup", "run", "u.elf", "--tming=worst"}, "flashup run: unknown option --tming; did you mean --timing?"},
      {{"flashup", "power-cut", "u.elf", "--flash", "b.bin", "--program", "5"},
       "flashup power-cut: unknown option --program; did you mean --programs?"},
      {{"flashup", "flash", "diff", "--jsno"}, "flashup flash diff: unknown option --jsno; did you mean --json?"},
      {{"flashup", "fly"}, "flashup: unknown subcommand fly; its subcommands are: image, run, flash, power-cut"},
      // Known names, values that look like options, and everything after -- pass.
      {{"flashup", "run", "u.elf", "--report", "-", "--fault", "cut-erase:1", "--seed", "5"}, ""},
      {{"flashup", "power-cut", "u.elf", "--flash", "b.bin", "-j8", "--svg", "--weird-name.svg"}, ""},
      {{"flashup", "run", "--", "--not-an-option"}, ""},
      {{"flashup", "--version"}, ""},
  };
  for (const auto& c : cases) {
    // argv[0] is the program's name in each case, so the first argument after it labels a failure.
    SCOPED_TRACE(c.argv[1]);
    EXPECT_EQ(flashup::unknown_name_message(app, static_cast<int>(c.argv.size()), c.argv.data()), c.message);
  }
}

TEST(CommandNames, DistanceCountsASwapOfNeighboursAsOneEdit) {
  // Swapping l and e is one edit here; counted as two substitutions it would be 2.
  EXPECT_EQ(flashup::name_distance("--hlep", "--help"), 1u);
  EXPECT_EQ(flashup::name_distance("powercut", "power-cut"), 1u);
  EXPECT_EQ(flashup::name_distance("", "run"), 3u);
  // Only the names at the smallest distance are kept: flash is one insertion away, while fresh
  // needs two edits.
  EXPECT_EQ(flashup::nearest_names("flsh", {"flash", "image", "fresh"}), std::vector<std::string>({"flash"}));
  // Names that tie are all returned, in the order given: --seed and --send are one insertion away,
  // --svg two substitutions.
  EXPECT_EQ(flashup::nearest_names("--sed", {"--seed", "--svg", "--send"}),
            std::vector<std::string>({"--seed", "--send"}));
}

}  // namespace
