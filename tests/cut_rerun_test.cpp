// Reruns of many cut flashes as one forking run: the flashes it takes word by word are the ones built operation by
// operation, and which cuts share a run follows from their flashes alone, whatever the processes or the shards.
#include "tools/power_cut/cut_rerun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "tests/support/flash_fixture.h"
#include "tests/support/power_cut_run.h"
#include "tests/support/report_schema.h"
#include "tools/cut_report/cut_report.h"

namespace {

const std::vector<uint8_t>& old_flash() { return fixture::campaign_old_flash(); }

flashup::CampaignSetup setup() { return testutil::small_campaign(12); }

TEST(CutRerun, TheFlashesTakenWordByWordAreTheOnesBuiltOperationByOperation) {
  flashup::CampaignSetup s = setup();
  s.planned = [](size_t, size_t, double) { return false; };  // the operations and the cuts, no rerun
  const flashup::Campaign c = flashup::run_campaign(s);
  flashup::CutFlashes flashes(old_flash(), c.ops);
  std::vector<std::vector<uint8_t>> built;
  for (const flashup::Cut& cut : c.cuts) {
    std::vector<uint8_t> f = flashup::cut_flash(old_flash(), c.ops, cut.op, cut.seed, sim::FlashTiming{});
    const flashup::FlashOp& op = c.ops[cut.op];
    uint32_t first = op.offset / 2, end = op.erase ? sim::flash_sector_end(op.sector()) / 2 : first + 1;
    std::vector<uint16_t> partial;
    for (uint32_t w = first; w < end; ++w) partial.push_back(flashup::word_of(f, w));
    flashes.add(cut.op, partial);
    built.push_back(std::move(f));
  }
  ASSERT_GT(built.size(), 20u);
  for (size_t k = 0; k < built.size(); ++k) {
    SCOPED_TRACE(c.ops[flashes.op(k)].text());
    ASSERT_EQ(flashes.flash(k), built[k]);
    for (uint32_t w = 0; w < sim::flash_size / 2; ++w)
      ASSERT_EQ(flashes.value(k, w), flashup::word_of(built[k], w)) << "word " << w;
    if (k + 1 == built.size()) continue;
    // Going on to the next cut's flash reports every word that changes on the way.
    std::vector<uint8_t> f = built[k];
    std::set<uint32_t> reported;
    flashes.advance(f, k, k + 1, [&](uint32_t w, uint16_t) { reported.insert(w); });
    ASSERT_EQ(f, built[k + 1]);
    for (uint32_t w = 0; w < sim::flash_size / 2; ++w)
      if (flashup::word_of(built[k], w) != flashup::word_of(built[k + 1], w)) {
        ASSERT_TRUE(reported.contains(w)) << w;
      }
  }
}

TEST(CutRerun, WhichCutsShareARunFollowsFromTheirFlashesAlone) {
  auto rerun_fields = [](const flashup::Campaign& c) {
    std::vector<std::tuple<flashup::Rerun, uint64_t, size_t, bool, std::string, std::vector<std::string>>> out;
    for (const flashup::Cut& k : c.cuts)
      out.emplace_back(k.rerun, k.run, k.shares, k.recovered, k.rerun_end, k.violations);
    return out;
  };
  flashup::CampaignSetup s = setup();
  const flashup::Campaign four = flashup::run_campaign(s);
  ASSERT_GT(four.shared_reruns, 0u);
  ASSERT_GT(four.full_reruns, 1u);
  s.jobs = 1;
  EXPECT_EQ(rerun_fields(flashup::run_campaign(s)), rerun_fields(four));

  // Three shards rerun their own cuts with the same run identities; put together, the same full and shared.
  flashup::Campaign merged = four;
  for (flashup::Cut& k : merged.cuts)
    if (k.rerun_made()) k.rerun = flashup::Rerun::elsewhere;
  for (uint32_t shard = 0; shard < 3; ++shard) {
    s.shard = {shard, 3};
    const flashup::Campaign part = flashup::run_campaign(s);
    for (size_t k = 0; k < part.cuts.size(); ++k) {
      if (!part.cuts[k].rerun_made()) continue;
      EXPECT_EQ(k % 3, shard);
      EXPECT_EQ(part.cuts[k].run, four.cuts[k].run);
      merged.cuts[k] = part.cuts[k];
    }
  }
  flashup::settle_sharing(merged);
  EXPECT_EQ(rerun_fields(merged), rerun_fields(four));
  EXPECT_EQ(merged.full_reruns, four.full_reruns);
  EXPECT_EQ(merged.shared_reruns, four.shared_reruns);
}

// A second level cuts a recovery run as the first level cuts the update: for a first cut, the same windows in
// which the board does not start and the same third-run verdicts as a campaign over that cut's flash.
TEST(CutRerun, ASecondLevelIsTheCampaignOverTheFirstCutsFlash) {
  flashup::CampaignSetup s = setup();
  s.programs = 3;
  s.depth = 2;
  s.second_programs = 2;
  const flashup::Campaign c = flashup::run_campaign(s);
  ASSERT_FALSE(c.second.empty());
  nlohmann::json report = flashup::power_cut_report(c, {"small.elf", "old.bin", 1, 4}, s);
  EXPECT_EQ(fixture::schema_errors(report), "");
  EXPECT_EQ(report["second_level"].size(), c.second.size());
  EXPECT_NE(flashup::campaign_svg(c, {"small.elf", "old.bin", 1, 4}).find("second cuts in"), std::string::npos);
  size_t stands_for = 0;
  for (const flashup::SecondLevel& sl : c.second) stands_for += sl.stands_for;
  EXPECT_EQ(stands_for, static_cast<size_t>(std::ranges::count_if(
                            c.cuts, [](const flashup::Cut& k) { return k.rerun_made() && k.recovered; })));
  for (size_t i : {size_t{0}, c.second.size() - 1}) {
    const flashup::SecondLevel& sl = c.second[i];
    const flashup::Cut& first = c.cuts[sl.first_cut];
    SCOPED_TRACE(c.ops[first.op].text());
    flashup::CampaignSetup again = setup();
    again.old_flash = flashup::cut_flash(old_flash(), c.ops, first.op, first.seed, sim::FlashTiming{});
    again.programs = 2;
    const flashup::Campaign recovery = flashup::run_campaign(again);
    EXPECT_EQ(sl.ops, recovery.ops.size());
    EXPECT_EQ(sl.recovery_ns, recovery.update_ns);
    EXPECT_EQ(sl.cuts, recovery.cuts.size());
    EXPECT_EQ(sl.third_runs, recovery.full_reruns + recovery.shared_reruns);
    EXPECT_EQ(sl.runs, recovery.full_reruns);
    EXPECT_EQ(sl.failures.size(), recovery.failures());
    std::vector<std::pair<uint64_t, uint64_t>> bricks, windows;
    for (const auto& b : sl.bricks) bricks.emplace_back(b.start_ns, b.end_ns);
    for (const flashup::Window& w : recovery.windows)
      if (w.next() == flashup::NextStart::no_start) windows.emplace_back(w.start_ns, w.end_ns);
    EXPECT_EQ(bricks, windows);
    EXPECT_FALSE(bricks.empty()) << "the recovery rewrites the boot area";
  }
}

}  // namespace
