// A campaign in shards: the parts merge, in any order, to the report, timeline and table an unsharded run writes
// (host seconds apart); parts that do not belong together or do not cover the reruns once are refused, naming the
// file; and the same through a real one-node Slurm cluster.
#include "tools/cut_report/cut_part.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/numbers.h"
#include "tests/support/power_cut_run.h"
#include "tests/support/report_schema.h"
#include "tests/support/slurm_cluster.h"

namespace {

using testutil::CampaignFiles;
using testutil::file_text;
using testutil::power_cut;
using testutil::power_cut_merge;
using testutil::report_without_host_times;
using testutil::table_without_host_times;

// The text counts shards from one and Shard::index from zero: "3/4" parses to index 2 of count 4,
// and shard_text adds the one back.
TEST(CutPart, ShardIsKOfNFromOne) {
  struct Good {
    const char* text;
    uint32_t index, count;
  };
  // Numbers may be hexadecimal: 0x10 is 16, so "0x10/16" is the last shard, index 15.
  for (const Good& g : {Good{"1/1", 0, 1}, Good{"3/4", 2, 4}, Good{"4/4", 3, 4}, Good{"0x10/16", 15, 16}}) {
    flashup::Shard s = flashup::parse_shard(g.text, "--shard");
    EXPECT_EQ(s.index, g.index) << g.text;
    EXPECT_EQ(s.count, g.count) << g.text;
    // shard_text writes decimal, so the hexadecimal case, told by the 'x' in its second character,
    // comes back as "16/16" and the others come back unchanged.
    EXPECT_EQ(flashup::shard_text(s), g.text[1] == 'x' ? "16/16" : g.text);
  }
  // K of zero, K above N, no slash, N of zero, letters, an empty half, a negative K, a third
  // number, and a count that is too large.
  for (const char* bad : {"0/2", "3/2", "2", "1/0", "a/b", "/2", "1/", "-1/2", "1/2/3", "1/2000000"}) {
    EXPECT_THROW(flashup::parse_shard(bad, "--shard"), flashup::UsageError) << bad;
  }

  // The command refuses what a shard cannot do, before it runs anything.
  CampaignFiles f;
  struct Refused {
    std::vector<std::string> args;
    std::string error;
  };
  const Refused refused[] = {
      {{"--shard", "3/2", "--report", f.at("p.json")}, "--shard 3/2: out of range"},
      {{"--shard", "1/2"}, "--shard needs --report"},
      {{"--shard", "1/2", "--report", f.at("p.json"), "--svg", f.at("p.svg")}, "--shard writes a part, not a timeline"},
      {{"--shard", "1/2", "--report", f.at("p.json"), "--verify", "2"}, "--verify"},
      {{"--shard", "1/2", "--report", f.at("p.json"), "--depth", "2"}, "--depth 2"},
  };
  for (const Refused& r : refused) {
    auto run = power_cut(f, r.args);
    EXPECT_EQ(run.status, 2) << r.error;
    // Prefix and error are searched as one string, so the message has to start with the expected
    // text right after the command's name.
    EXPECT_NE(run.err.find("flashup power-cut: " + r.error), std::string::npos) << run.err;
    // The rows that name a report share p.json, so a file written by one refused run would also
    // fail the rows after it.
    EXPECT_FALSE(std::filesystem::exists(f.at("p.json")));
  }
}

// Parts of N shards of the campaign power_cut(f, MORE...) writes, named NAME-K.json; empty on failure.
std::vector<std::string> make_parts(const CampaignFiles& f, const std::string& name, int shards,
                                    const std::vector<std::string>& more = {}) {
  std::vector<std::string> parts;
  for (int k = 1; k <= shards; ++k) {
    std::string part = f.at(name + "-" + std::to_string(k) + ".json");
    // A fresh copy for each shard, so that --shard and --report of one round do not pile up in the
    // next.
    std::vector<std::string> args = more;
    args.insert(args.end(), {"--shard", std::to_string(k) + "/" + std::to_string(shards), "--report", part});
    auto r = power_cut(f, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("shard " + std::to_string(k) + "/" + std::to_string(shards) + " of the campaign"),
              std::string::npos)
        << r.out;
    // ASSERT macros need a function returning void, so a failure is handed back as an empty list,
    // which the callers catch by asserting the number of parts.
    if (r.status != 0) return {};
    parts.push_back(part);
  }
  return parts;
}

// A matrix, so that each part holds several campaigns; the Slurm test below merges a single campaign of four
// parts. (Two parts of two campaigns here: the sanitizer build runs each campaign for a minute.)
TEST(CutPart, PartsInAnyOrderMergeToTheUnshardedReport) {
  CampaignFiles f;
  // The unsharded run and both shards must get the same options, or the merged report could not
  // equal the whole one.
  const std::vector<std::string> matrix{"--timing", "typical,worst"};
  std::vector<std::string> args = matrix;
  args.insert(args.end(), {"--report", f.at("whole.json"), "--svg", f.at("whole.svg")});
  auto whole = power_cut(f, args);
  ASSERT_EQ(whole.status, 0) << whole.err;
  std::vector<std::string> parts = make_parts(f, "part", 2, matrix);
  // Asserted before parts[0] and parts[1] are used, as make_parts returns an empty list when a
  // shard fails.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(fixture::schema_errors(nlohmann::json::parse(file_text(parts[0]))), "");

  // The parts go in as 2, 1, so the merge has to order them by the shard they record and not by
  // their place on the command line.
  auto m = power_cut_merge({parts[1], parts[0], "--report", f.at("all.json"), "--svg", f.at("all.svg")});
  ASSERT_EQ(m.status, 0) << m.err;
  EXPECT_EQ(table_without_host_times(m.out), table_without_host_times(whole.out));
  EXPECT_EQ(report_without_host_times(file_text(f.at("all.json"))),
            report_without_host_times(file_text(f.at("whole.json"))));
  // The timeline is compared byte for byte, without the removal of host times that the table and
  // the report need.
  EXPECT_EQ(file_text(f.at("all.svg")), file_text(f.at("whole.svg")));
}

TEST(CutPart, MergeRefusesPartsThatDoNotBelongTogether) {
  CampaignFiles f;
  ASSERT_EQ(make_parts(f, "p", 2).size(), 2u);
  // The second part as another campaign's, another build's or a damaged one would have it.
  auto edited = [&](const std::string& name, auto edit) {
    // p-2.json is read anew for each variant, so every damaged file differs from a good part by
    // one edit and its refusal can be put down to that edit.
    auto j = nlohmann::json::parse(file_text(f.at("p-2.json")));
    edit(j, j["campaigns"][0]);
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before a merge reads it.
    std::ofstream(f.at(name)) << j.dump();
  };
  using nlohmann::json;
  edited("seed7.json", [](json&, json& c) { c["inputs"]["seed"] = "7"; });
  edited("image2.json", [](json&, json& c) { c["inputs"]["image"]["sha256"] = std::string(64, '0'); });
  // A null flash stands for an erased old board, as the "SHA-256 erased" in the expected message
  // shows.
  edited("flash2.json", [](json&, json& c) { c["inputs"]["flash"] = nullptr; });
  // c refers to an element of the array being extended, so it is copied first; growing the array
  // may move its elements and leave c dangling.
  edited("matrix.json", [](json& j, json& c) { j["campaigns"].push_back(json(c)); });
  edited("of3.json", [](json& j, json&) { j["shard"] = "2/3"; });
  edited("version.json", [](json& j, json&) { j["tool"]["version"] = "0.0.1"; });
  // One rerun is dropped while the plan of cuts stays whole, so a planned cut is left without its
  // rerun.
  edited("short.json", [](json&, json& c) { c["reruns"].erase(0); });
  // This changes a cut in the recorded plan, not the seed option as seed7.json does, so the
  // options still agree and the plan comparison has to catch it.
  edited("changed.json", [](json&, json& c) { c["campaign"]["cuts"][0]["seed"] = "7"; });
  // A rerun that names cut 1073741824, far past the end of the plan, must be refused as damage and
  // not used as an index.
  edited("outside.json", [](json&, json& c) { c["reruns"][0]["cut"] = 1u << 30; });
  // Valid JSON of the power_cut report kind, but without the contents of a part.
  std::ofstream(f.at("report.json")) << R"({"schema_version": 1, "report": "power_cut"})";

  struct Row {
    std::vector<std::string> parts;
    std::string error;
  };
  // p-1.json is a good part in each row, so the error must come from what is missing beside it or
  // from the file given after it.
  const Row rows[] = {
      {{"p-1.json"}, "shard 2/2 is missing"},
      {{"p-1.json", "p-2.json", "p-2.json"}, "p-2.json: shard 2/2 is also "},
      {{"p-1.json", "seed7.json"}, "seed7.json: other options"},
      {{"p-1.json", "image2.json"}, "image2.json: another image"},
      {{"p-1.json", "flash2.json"}, "flash2.json: another board's flash (SHA-256 erased)"},
      {{"p-1.json", "matrix.json"}, "matrix.json: a part of 2 campaign(s), "},
      {{"p-1.json", "of3.json"}, "of3.json: shard 2/3, "},
      {{"p-1.json", "short.json"}, "short.json: the rerun of cut "},
      {{"p-1.json", "changed.json"}, "changed.json: another uncut run or plan of cuts"},
      {{"p-1.json", "outside.json"}, "outside.json: a damaged power-cut part: "},
      {{"p-1.json", "version.json"}, "version.json: made by flashup 0.0.1"},
      {{"p-1.json", "small.elf"}, "small.elf: not JSON"},
      {{"p-1.json", "report.json"}, "report.json: not a power-cut part"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    std::vector<std::string> args;
    for (const auto& p : row.parts) args.push_back(f.at(p));
    args.insert(args.end(), {"--report", f.at("all.json")});
    auto m = power_cut_merge(args);
    EXPECT_EQ(m.status, 2);
    EXPECT_NE(m.err.find("flashup power-cut merge: "), std::string::npos) << m.err;
    EXPECT_NE(m.err.find(row.error), std::string::npos) << m.err;
    // All rows name the same output, which must never appear: a refused merge leaves no report
    // behind.
    EXPECT_FALSE(std::filesystem::exists(f.at("all.json")));
  }

  // The batch script refuses before it submits anything.
  const std::string script = std::string(FLASHUP_SOURCE_DIR) + "/scripts/power-cut-slurm";
  // The first command gives no --report, the second asks for zero shards; no cluster is started in
  // this test, so both must fail on their arguments alone.
  for (const std::vector<std::string>& bad : {std::vector<std::string>{script, f.image, "--flash", f.flash},
                                              {script, "--shards", "0", f.image, "--report", f.at("r.json")}}) {
    auto r = fixture::run_tool(bad);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("power-cut-slurm: "), std::string::npos) << r.err;
  }
}

// scripts/power-cut-slurm through a real one-node cluster: four array tasks and the merge job after them.
TEST(CutPart, ASlurmArrayOfFourShardsMergesToTheLocalRun) {
  // missing() returns the reason a cluster cannot be started here, or an empty string when it can;
  // the reason becomes the skip message.
  if (std::string missing = fixture::SlurmCluster::missing(); !missing.empty()) GTEST_SKIP() << missing;
  CampaignFiles f;
  auto local = power_cut(f, {"--report", f.at("local.json"), "--svg", f.at("local.svg")});
  ASSERT_EQ(local.status, 0) << local.err;

  fixture::SlurmCluster cluster(4);
  ::setenv("FLASHUP", (std::string(FLASHUP_BIN_DIR) + "/flashup").c_str(), 1);
  // The script is run directly and not through power_cut, so image, flash and options are spelled
  // out; they have to describe the same campaign as the local run. --wait matters because the logs
  // and the merged files are read as soon as the script returns.
  auto r = fixture::run_tool({std::string(FLASHUP_SOURCE_DIR) + "/scripts/power-cut-slurm", "--shards", "4", "--wait",
                              f.image, "--flash", f.flash, "--programs", "5", "-j", "3", "--report", f.at("all.json"),
                              "--svg", f.at("all.svg")});
  ::unsetenv("FLASHUP");
  // FLASHUP is unset before this check because a failing ASSERT leaves the test at once and would
  // let the variable reach later tests.
  ASSERT_EQ(r.status, 0) << r.out << r.err << file_text(f.at("all.json.parts/merge.log")) << cluster.logs();
  // Array tasks count from zero and shards from one: shard-0.log must speak of shard 1/4 and
  // shard-3.log of shard 4/4.
  for (int k = 0; k < 4; ++k)
    EXPECT_NE(file_text(f.at("all.json.parts/shard-" + std::to_string(k) + ".log"))
                  .find("shard " + std::to_string(k + 1) + "/4 of the campaign"),
              std::string::npos);
  // The merge runs as a cluster job, so its table is found in merge.log and not in the script's
  // own output.
  EXPECT_EQ(table_without_host_times(file_text(f.at("all.json.parts/merge.log"))), table_without_host_times(local.out));
  EXPECT_EQ(report_without_host_times(file_text(f.at("all.json"))),
            report_without_host_times(file_text(f.at("local.json"))));
  EXPECT_EQ(file_text(f.at("all.svg")), file_text(f.at("local.svg")));
}

}  // namespace
