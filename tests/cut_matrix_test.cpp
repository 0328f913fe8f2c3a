// A matrix of campaigns: one per old board and timing profile, each the very campaign a single run gives, and a
// summary row for each.
#include "tools/cut_report/cut_matrix.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/power_cut_run.h"
#include "tests/support/report_schema.h"

namespace {

using testutil::CampaignFiles;
using testutil::file_text;
using testutil::power_cut;
using testutil::report_without_host_times;
using testutil::table_without_host_times;

// power_cut supplies f.flash as the first old board, so adding f.flash2 and two timing profiles
// makes 2 x 2 = 4 campaigns.
std::vector<std::string> matrix_args(const CampaignFiles& f) {
  return {"--flash", f.flash2, "--timing", "typical,worst"};
}

TEST(CutMatrix, EachRowIsTheCampaignASingleRunGives) {
  CampaignFiles f;
  std::vector<std::string> args = matrix_args(f);
  args.insert(args.end(), {"--report", f.at("matrix.json"), "--svg", f.at("matrix.svg")});
  auto m = power_cut(f, args);
  ASSERT_EQ(m.status, 0) << m.err;
  EXPECT_NE(m.out.find("=== campaign 4 of 4: "), std::string::npos) << m.out;
  EXPECT_NE(m.out.find("4 campaigns of "), std::string::npos) << m.out;
  auto j = nlohmann::json::parse(file_text(f.at("matrix.json")));
  EXPECT_EQ(fixture::schema_errors(j), "");
  // These sizes are asserted because the loop below indexes both arrays from 0 to 3.
  ASSERT_EQ(j["matrix"].size(), 4u);
  ASSERT_EQ(j["campaigns"].size(), 4u);

  struct Row {
    std::string flash, timing;
  };
  // The old board is the outer order and the timing the inner one, so index 2 is flash2 with
  // typical times.
  const Row rows[] = {{f.flash, "typical"}, {f.flash, "worst"}, {f.flash2, "typical"}, {f.flash2, "worst"}};
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].flash + " " + rows[i].timing);
    EXPECT_EQ(j["matrix"][i]["flash"], rows[i].flash);
    EXPECT_EQ(j["matrix"][i]["timing"], rows[i].timing);
    std::string single = f.at("single.json");
    // single.json is overwritten in each round; the assertion on the status keeps a failed run
    // from being compared through the previous round's file.
    auto r = power_cut(f, {"--timing", rows[i].timing, "--report", single}, rows[i].flash);
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json& campaign = j["campaigns"][i];
    EXPECT_EQ(campaign["inputs"]["timing"], rows[i].timing);
    // The campaign is dumped with an indent of 2 and a final newline to give it the layout of a
    // report file, since the comparison is of text.
    EXPECT_EQ(report_without_host_times(campaign.dump(2) + "\n"), report_without_host_times(file_text(single)));
    EXPECT_EQ(j["matrix"][i]["cuts"], campaign["figures"]["cuts"]);
    EXPECT_EQ(j["matrix"][i]["no_start_board_s"], campaign["no_start_board_s"]);
  }
  // Rows 0 and 1 share the old board f.flash and differ in timing alone, so the comparison
  // isolates the profile.
  EXPECT_GT(j["matrix"][1]["update_board_s"].get<double>(), j["matrix"][0]["update_board_s"].get<double>())
      << "worst-case device times make the update longer";
  EXPECT_EQ(fixture::run_tool({"xmllint", "--noout", f.at("matrix.svg")}).status, 0);
  EXPECT_EQ(fixture::run_tool({"rsvg-convert", "-o", f.at("matrix.png"), f.at("matrix.svg")}).status, 0);

  // An unknown profile after a valid one, and a profile given twice, both end in status 2 with a
  // message naming the option.
  for (const char* bad : {"typical,slow", "typical,typical"}) {
    auto r = power_cut(f, {"--timing", bad});
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_NE(r.err.find("--timing"), std::string::npos) << r.err;
  }
}

}  // namespace
