// Reruns of many cut flashes as one forking run: the flashes it takes word by word are the ones built operation by
// operation, and which cuts share a run follows from their flashes alone, whatever the processes or the shards.
#include "tools/power_cut/cut_rerun.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "tests/support/flash_fixture.h"

namespace {

const std::vector<uint8_t>& new_image() {
  static const std::vector<uint8_t> image = fixture::small_update_image(1);
  return image;
}

const std::vector<uint8_t>& old_flash() {
  static const std::vector<uint8_t> flash = fixture::flash_after_update(fixture::small_update_image(2, 0x300));
  return flash;
}

flashup::CampaignSetup setup() {
  flashup::CampaignSetup s;
  s.image = new_image();
  s.image_name = "small.elf";
  s.old_flash = old_flash();
  s.programs = 12;
  s.jobs = 4;
  return s;
}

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
    for (const flashup::Cut& k : c.cuts) out.emplace_back(k.rerun, k.run, k.shares, k.recovered, k.rerun_end, k.violations);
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

}  // namespace
