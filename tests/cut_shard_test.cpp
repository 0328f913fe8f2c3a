// A campaign in shards: the parts merge, in any order, to the report, timeline and table an unsharded run writes
// (host times apart); parts that do not belong together or do not cover the plan once are refused, naming the file.
#include "tools/power_cut/cut_shard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/power_cut_run.h"
#include "tests/support/slurm_cluster.h"

namespace {

using testutil::CampaignFiles;
using testutil::file_text;
using testutil::power_cut;
using testutil::report_without_host_times;
using testutil::table_without_host_times;

// One unsharded run is the reference; three shards of the same campaign are then run one after
// another and merged.
TEST(CutShard, PartsInAnyOrderMergeToTheUnshardedReport) {
  CampaignFiles f;
  auto whole = power_cut(f, {"--report", f.at("whole.json"), "--svg", f.at("whole.svg")});
  ASSERT_EQ(whole.status, 0) << whole.err;
  std::vector<std::string> parts;
  for (int k = 1; k <= 3; ++k) {
    std::string part = f.at("part" + std::to_string(k) + ".json");
    auto r = power_cut(f, {"--shard", std::to_string(k) + "/3", "--report", part});
    // A failed shard stops the test here, so the merge below can count on three parts.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("shard " + std::to_string(k) + "/3: "), std::string::npos) << r.out;
    parts.push_back(part);
  }
  // The order 3, 1, 2 is neither rising nor falling, so a merge that just joined its inputs, or
  // reversed them, would not match.
  auto m =
      testutil::power_cut_merge({parts[2], parts[0], parts[1], "--report", f.at("all.json"), "--svg", f.at("all.svg")});
  ASSERT_EQ(m.status, 0) << m.err;
  EXPECT_EQ(table_without_host_times(m.out), table_without_host_times(whole.out));
  EXPECT_EQ(report_without_host_times(file_text(f.at("all.json"))),
            report_without_host_times(file_text(f.at("whole.json"))));
  // The timeline must be identical to the byte; just the table and the report have host times to
  // set aside.
  EXPECT_EQ(file_text(f.at("all.svg")), file_text(f.at("whole.svg")));
}

// Most of the mismatched parts come from real runs with other options; two are made by editing a
// good second part.
TEST(CutShard, MergeRefusesPartsThatDoNotBelongTogether) {
  CampaignFiles f;
  for (std::string k : {"1", "2"})
    ASSERT_EQ(power_cut(f, {"--shard", k + "/2", "--report", f.at("p" + k + ".json")}).status, 0);
  // Again shard 2/2, so it fits beside p1.json by number and the seed is what sets it apart.
  ASSERT_EQ(power_cut(f, {"--shard", "2/2", "--seed", "7", "--report", f.at("seed7.json")}).status, 0);
  // Shard 2 of 3 beside shard 1 of 2: the index would fit, the count does not.
  ASSERT_EQ(power_cut(f, {"--shard", "2/3", "--report", f.at("of3.json")}).status, 0);
  {
    auto j = nlohmann::json::parse(file_text(f.at("p2.json")));
    auto& cuts = j["campaigns"][0]["cuts"];
    // With its last cut gone, the part no longer covers its share of the plan.
    cuts.erase(cuts.size() - 1);
    std::ofstream(f.at("short.json")) << j.dump();
    // Read again from the good part, so that swapped.json has all its cuts and differs by the swap
    // alone.
    j = nlohmann::json::parse(file_text(f.at("p2.json")));
    // Exchanging the operations of the first two cuts keeps the number of cuts right, so a check
    // that just counts them would pass this part.
    std::swap(j["campaigns"][0]["cuts"][0]["op"], j["campaigns"][0]["cuts"][1]["op"]);
    std::ofstream(f.at("swapped.json")) << j.dump();
  }
  struct Row {
    std::vector<std::string> parts;
    std::string error;
  };
  // The rows hold file names, not contents, so whole.json may be listed here before the run below
  // writes it.
  const Row rows[] = {
      {{"p1.json"}, "shard 2 of 2 is missing"},
      {{"p1.json", "p2.json", "p2.json"}, "p2.json: shard 2/2 is also"},
      {{"p1.json", "seed7.json"}, "seed7.json: other options"},
      {{"p1.json", "of3.json"}, "of3.json: another number of shards"},
      {{"p1.json", "short.json"}, "short.json: "},
      {{"p1.json", "swapped.json"}, "not the campaign's plan"},
      {{"p1.json", "small.elf"}, "small.elf: not JSON"},
      {{"p1.json", "whole.json"}, "whole.json: not a power-cut part"},
  };
  // whole.json must exist before the loop: it is a complete report of the same campaign, and the
  // merge has to tell it from a part by its contents.
  ASSERT_EQ(power_cut(f, {"--report", f.at("whole.json")}).status, 0);
  for (const Row& row : rows) {
    std::vector<std::string> args;
    for (const auto& p : row.parts) args.push_back(f.at(p));
    args.insert(args.end(), {"--report", f.at("all.json")});
    auto m = testutil::power_cut_merge(args);
    SCOPED_TRACE(row.error);
    EXPECT_EQ(m.status, 2);
    EXPECT_NE(m.err.find(row.error), std::string::npos) << m.err;
    // The output name is shared by all rows, so a report written by one refused merge would show
    // up in the following rows too.
    EXPECT_FALSE(std::filesystem::exists(f.at("all.json")));
  }
  // K of zero, K above N, no slash, N of zero and letters, here given to the command itself, which
  // must exit with 2 and name the option.
  for (const char* bad : {"0/2", "3/2", "2", "1/0", "a/b"}) {
    auto r = power_cut(f, {"--shard", bad, "--report", f.at("x.json")});
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_NE(r.err.find("--shard"), std::string::npos) << r.err;
  }
  EXPECT_EQ(power_cut(f, {"--shard", "1/2"}).status, 2) << "a shard without --report";

  // The batch script refuses before it submits anything.
  const std::string script = std::string(FLASHUP_SOURCE_DIR) + "/scripts/power-cut-slurm";
  // Without --report, or with zero shards, the script must stop at its arguments; there is no
  // cluster here to submit to.
  for (const std::vector<std::string>& bad : {std::vector<std::string>{script, f.image, "--flash", f.flash},
                                              {script, "--shards", "0", f.image, "--report", f.at("r.json")}}) {
    auto r = fixture::run_tool(bad);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("power-cut-slurm: "), std::string::npos) << r.err;
  }
}

// scripts/power-cut-slurm through a real one-node cluster: four array tasks and the merge job they start.
TEST(CutShard, ASlurmArrayOfFourShardsMergesToTheLocalRun) {
  // Checked first, so that a user without root skips the test before the local campaign is run.
  if (::geteuid() != 0) GTEST_SKIP() << "starting the Slurm daemons (munged, slurmctld, slurmd) takes root";
  CampaignFiles f;
  auto local = power_cut(f, {"--report", f.at("local.json"), "--svg", f.at("local.svg")});
  ASSERT_EQ(local.status, 0) << local.err;

  fixture::SlurmCluster cluster(4);
  ::setenv("FLASHUP", (std::string(FLASHUP_BIN_DIR) + "/flashup").c_str(), 1);
  // The options repeat the local campaign's in full, because the script does not go through
  // power_cut; any difference would show in the comparisons at the end.
  auto r = fixture::run_tool({std::string(FLASHUP_SOURCE_DIR) + "/scripts/power-cut-slurm", "--shards", "4", "--wait",
                              f.image, "--flash", f.flash, "--programs", "5", "-j", "3", "--report", f.at("all.json"),
                              "--svg", f.at("all.svg")});
  ::unsetenv("FLASHUP");
  // On failure the merge log and the daemons' logs are printed, since the script's output alone
  // may not tell which job failed. The variable is already unset, as this check may leave the
  // test.
  ASSERT_EQ(r.status, 0) << r.out << r.err << file_text(f.at("all.json.parts/merge.log")) << cluster.logs();
  // Log k belongs to shard k + 1, because the array's tasks are numbered from zero.
  for (int k = 0; k < 4; ++k)
    EXPECT_NE(file_text(f.at("all.json.parts/shard-" + std::to_string(k) + ".log"))
                  .find("shard " + std::to_string(k + 1) + "/4: "),
              std::string::npos);
  // The merge job's table is read from its log and compared with what the local run printed.
  EXPECT_EQ(table_without_host_times(file_text(f.at("all.json.parts/merge.log"))), table_without_host_times(local.out));
  EXPECT_EQ(report_without_host_times(file_text(f.at("all.json"))),
            report_without_host_times(file_text(f.at("local.json"))));
  EXPECT_EQ(file_text(f.at("all.svg")), file_text(f.at("local.svg")));
}

}  // namespace
