// Power cuts inside the flash operations of an update: the windows of board time follow from the layout alone,
// every cut is the one a run with the same --fault and --seed makes, a program that trusts a half-written
// directory is caught, and `flashup power-cut` writes a report and a timeline that a real renderer draws.
#include "tools/power_cut/cut_campaign.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "board/address_map.h"
#include "flash/flash_chip.h"
#include "flash/sector.h"
#include "image/code_area.h"
#include "image/image.h"
#include "panel/lcd.h"
#include "panel/leds.h"
#include "runtime/console.h"
#include "update/entry.h"
#include "runtime/pool.h"
#include "sim/devices/timing_profile.h"
#include "sim/engines/host_engine.h"
#include "tests/support/elf_fixture.h"
#include "tests/support/budget.h"
#include "tests/support/flash_fixture.h"
#include "tests/support/power_cut_run.h"
#include "tests/support/report_schema.h"
#include "tests/support/tool_run.h"
#include "tools/image/image_builder.h"
#include "tools/cut_report/cut_report.h"
#include "update/boot_area.h"
#include "update/final_status.h"
#include "update/fpga_area.h"

namespace {

using flashup::NextStart;

const std::vector<uint8_t>& new_image() { return fixture::campaign_image(); }
const std::vector<uint8_t>& old_flash() { return fixture::campaign_old_flash(); }

flashup::CampaignSetup setup(std::function<uint32_t(uint32_t)> entry = {}) {
  flashup::CampaignSetup s = testutil::small_campaign(4);
  s.entry = std::move(entry);
  return s;
}

// The same update with one flaw: it takes the code area as written when the flash holds the new directory,
// so a cut after the directory's words and before the last code sector leaves the code half written for good.
int32_t update_areas_trusting_the_directory() {
  led_step(1);
  if (prepare_fpga_area() != 0 && update_fpga_area() == 0) return 0;
  build_code_directory();
  const auto* dir = reinterpret_cast<const uint8_t*>(&code_directory);
  bool directory_there = true;
  for (uint32_t o = 0; o < sizeof code_directory; o += 2)
    directory_there &= flash_bus_read(flash_base + code_area_offset + o) == (dir[o] | dir[o + 1] << 8);
  if (!directory_there) {
    for (int32_t s = current_flash->sector_count - 1; s >= code_first_sector; --s)
      if (sector_erase(s) == 0) return 0;
    code_index = 0;
    for (int32_t s = code_first_sector; s < current_flash->sector_count; ++s) {
      fill_code_buffer(sector_end(s) - sector_start(s));
      if (write_sector_until_verified(s, write_source) == 0) return 0;
      if (code_stream_done()) break;
    }
  }
  return update_boot_area();
}

uint32_t entry_trusting_the_directory(uint32_t image) {
  pool_init(pool_base, pool_size);
  lcd_init();
  parse_update_image(image);
  flash_detect();
  code_image_size();
  flash_set_cmd_addrs();
  sector_buffer = pool_alloc(sector_buffer_size);
  stage_base = sector_buffer;
  write_source = sector_buffer;
  code_left = 0;
  code_index = 0;
  if (update_areas_trusting_the_directory() == 0) halt_blink();
  lcd_show("CODE OK         ", lcd_text_length);
  console_puts("CODE OK\r\n");
  return final_status();
}

struct Outcome {
  sim::RunEnd end;
  std::vector<uint8_t> flash;
  uint64_t end_ns;
};

Outcome run(const std::vector<uint8_t>& flash, std::vector<sim::FlashFault> faults = {}, uint64_t seed = 1,
            uint32_t (*entry)(uint32_t) = updater_entry) {
  sim::BoardSettings settings = fixture::budgeted(fixture::update_run_s);
  settings.flash.faults = std::move(faults);
  settings.flash.seed = seed;
  sim::Board board(settings);
  std::ranges::copy(flash, board.flash().contents().begin());
  board.load(default_image_addr, new_image());
  sim::reset_program_state();
  sim::RunEnd end = sim::run_call(board, [&] { return entry(default_image_addr); });
  return {end, {board.flash().contents().begin(), board.flash().contents().end()}, board.clock().now_ns()};
}

sim::FlashFault fault_of(const flashup::FlashOp& op) {
  return {op.erase ? sim::FlashFaultKind::cut_in_erase : sim::FlashFaultKind::cut_in_program, 0, op.number};
}

TEST(CutCampaign, EveryCutStateIsTheOneARunWithItsFaultAndSeedLeaves) {
  const flashup::Campaign c = flashup::run_campaign(setup());
  ASSERT_TRUE(c.uncut_ok());
  ASSERT_EQ(c.failures(), 0u);
  // The windows of the small update in order: each area goes from old through damaged to new, the code
  // section by section (.linux, .rom, .info: three windows of a damaged system).
  const NextStart expected[] = {NextStart::old_update,           NextStart::fpga_damaged,   NextStart::old_update,
                                NextStart::second_stage_damaged, NextStart::system_damaged, NextStart::system_damaged,
                                NextStart::system_damaged,       NextStart::new_update,     NextStart::no_start,
                                NextStart::boot_pad_damaged,     NextStart::new_update};
  std::vector<NextStart> got;
  for (const flashup::Window& w : c.windows) got.push_back(w.next());
  EXPECT_EQ(got, std::vector<NextStart>(std::begin(expected), std::end(expected))) << flashup::campaign_text(c, {});
  for (size_t i = 1; i < c.windows.size(); ++i) {
    EXPECT_EQ(c.windows[i].start_ns, c.windows[i - 1].end_ns);
    EXPECT_EQ(c.windows[i].first_op, c.windows[i - 1].end_op);
    EXPECT_NE(c.windows[i].state, c.windows[i - 1].state);
  }
  EXPECT_EQ(c.windows.back().end_ns, c.update_ns);

  // The first and the last cut of each window: the flash, the board time and the state are those of a run
  // with the cut's fault and seed, and judged from scratch the flash gives the same state.
  flashup::References refs = flashup::make_references(flashup::parse_image("small.elf", new_image()), old_flash());
  for (const flashup::Window& w : c.windows) {
    if (w.first_cut == w.end_cut) continue;
    for (size_t k : {w.first_cut, w.end_cut - 1}) {
      const flashup::Cut& cut = c.cuts[k];
      const flashup::FlashOp& op = c.ops[cut.op];
      SCOPED_TRACE(op.text());
      Outcome r = run(old_flash(), {fault_of(op)}, cut.seed);
      ASSERT_EQ(r.end.outcome, sim::Outcome::power_cut);
      EXPECT_EQ(r.end_ns, cut.cut_ns);
      EXPECT_EQ(r.flash, flashup::cut_flash(old_flash(), c.ops, cut.op, cut.seed, sim::FlashTiming{}));
      EXPECT_EQ(flashup::judge_flash(r.flash, refs), cut.state);
    }
  }
  // The edges are exact: the operation before each window's first is judged otherwise.
  for (size_t i = 1; i + 1 < c.windows.size(); ++i) {
    const flashup::Window& w = c.windows[i];
    SCOPED_TRACE(i);
    auto judge = [&](size_t op) {
      return flashup::judge_flash(
          flashup::cut_flash(old_flash(), c.ops, op, flashup::cut_seed(1, c.ops[op]), sim::FlashTiming{}), refs);
    };
    EXPECT_EQ(judge(w.first_op), w.state);
    if (w.first_op > 0) {
      EXPECT_NE(judge(w.first_op - 1), w.state);
    }
  }
}

// A broken program's failures depend on the cut words: with reruns shared, the same cuts fail, with the same
// words, as when every rerun runs in full; and the full reruns of shared cuts agree.
TEST(CutCampaign, SharedRerunsGiveWhatFullRerunsGive) {
  flashup::CampaignSetup s = setup(entry_trusting_the_directory);
  s.programs = 16;
  s.verify = 6;
  flashup::Campaign shared = flashup::run_campaign(s);
  s.share = false;
  s.verify = 0;
  flashup::Campaign full = flashup::run_campaign(s);
  EXPECT_GT(shared.shared_reruns, 0u);
  EXPECT_EQ(full.shared_reruns, 0u);
  EXPECT_EQ(shared.check_failures(), 0u);
  EXPECT_EQ(shared.checks.size(), std::min<size_t>(6, shared.shared_reruns));
  ASSERT_EQ(shared.cuts.size(), full.cuts.size());
  for (size_t k = 0; k < full.cuts.size(); ++k) {
    SCOPED_TRACE(full.ops[full.cuts[k].op].text());
    EXPECT_EQ(shared.cuts[k].recovered, full.cuts[k].recovered);
    EXPECT_EQ(shared.cuts[k].rerun_end, full.cuts[k].rerun_end);
    EXPECT_EQ(shared.cuts[k].violations, full.cuts[k].violations);
  }
  EXPECT_GT(full.failures(), 0u);
  EXPECT_EQ(shared.failures(), full.failures());
}

TEST(CutCampaign, AProgramThatTrustsAHalfWrittenDirectoryIsNotRecovered) {
  flashup::Campaign c = flashup::run_campaign(setup(entry_trusting_the_directory));
  ASSERT_GT(c.failures(), 0u) << flashup::campaign_text(c, {});
  const Outcome clean = run(old_flash(), {}, 1, entry_trusting_the_directory);
  size_t reproduced = 0;
  for (const flashup::Cut& cut : c.cuts) {
    if (cut.rerun == flashup::Rerun::none || cut.recovered) continue;
    const flashup::FlashOp& op = c.ops[cut.op];
    SCOPED_TRACE(op.text());
    EXPECT_TRUE(op.area() == flashup::FlashArea::code && !op.erase) << op.text();
    EXPECT_NE(cut.rerun_end.find("differs from the uncut update's at"), std::string::npos) << cut.rerun_end;
    if (reproduced++ >= 2) continue;
    // The listed fault and seed give the same board, and running the update again leaves it damaged.
    Outcome cut_run = run(old_flash(), {fault_of(op)}, cut.seed, entry_trusting_the_directory);
    Outcome again = run(cut_run.flash, {}, 1, entry_trusting_the_directory);
    EXPECT_TRUE(sim::reached_code_ok(again.end.outcome));
    EXPECT_NE(again.flash, clean.flash);
  }
  std::string text = flashup::campaign_text(c, {"small.elf", "old.bin", 1, 4});
  EXPECT_NE(text.find("NOT RECOVERED"), std::string::npos) << text;
  EXPECT_NE(
      text.find("cp old.bin cut.bin && flashup run small.elf --flash cut.bin --timing typical --fault cut-program:"),
      std::string::npos)
      << text;

  // The report says so where a CI job looks: it fits its schema, ok is false, and the README's CI recipe fails on
  // it naming the command that reproduces a cut.
  fixture::ScratchDir dir{"ci-gate"};
  nlohmann::json report =
      flashup::power_cut_report(c, {"small.elf", "old.bin", 1, 4}, setup(entry_trusting_the_directory));
  EXPECT_EQ(fixture::schema_errors(report), "");
  EXPECT_EQ(report["ok"], false);
  EXPECT_EQ(report["exit_status"], 1);
  std::ofstream(dir.path() / "cuts.json") << report.dump();
  std::ofstream(dir.path() / "run.json") << R"({"ok": true})";
  auto gate =
      fixture::run_tool({std::string(FLASHUP_SOURCE_DIR) + "/scripts/check-ci-recipe", "--gate", dir.path().string()});
  EXPECT_EQ(gate.status, 1) << gate.out << gate.err;
  EXPECT_NE(gate.out.find("not recovered: cp old.bin cut.bin && flashup run small.elf"), std::string::npos) << gate.out;
}

// Cut again during its recovery, the same program fails a third run too, and the campaign says so.
TEST(CutCampaign, ASecondCutDuringTheRecoveryOfATrustingProgramIsNotRecovered) {
  flashup::CampaignSetup s = setup(entry_trusting_the_directory);
  s.programs = 2;
  s.depth = 2;
  s.second_programs = 4;
  flashup::Campaign c = flashup::run_campaign(s);
  ASSERT_FALSE(c.second.empty());
  EXPECT_GT(c.second_failures(), 0u) << flashup::campaign_text(c, {});
  std::string text = flashup::campaign_text(c, {"small.elf", "old.bin", 1, 4});
  EXPECT_NE(text.find("NOT RECOVERED by a third run"), std::string::npos) << text;
  EXPECT_FALSE(flashup::campaign_ok(c));
}

TEST(CutCampaign, PlanFollowsTheCpusTheProcessMayUseAndStopsBeforeAnyCut) {
  fixture::ScratchDir dir{"power-cut-plan"};
  auto image = dir.write("small.elf", new_image());
  auto flash = dir.write("old.bin", old_flash());
  auto report = dir.path() / "cuts.json";
  std::string flashup = std::string(FLASHUP_BIN_DIR) + "/flashup";
  auto r = fixture::run_tool({"taskset", "-c", "0", flashup, "power-cut", image.string(), "--flash", flash.string(),
                              "--plan", "--report", report.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("with an intact boot loader to rerun"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("with 1 at a time (1 CPU usable)"), std::string::npos)
      << "-j defaults to the affinity: " << r.out;
  EXPECT_EQ(r.out.find("next power-on"), std::string::npos) << "no cut is made: " << r.out;
  EXPECT_FALSE(std::filesystem::exists(report));

  auto wide = fixture::run_tool(
      {"taskset", "-c", "0", flashup, "power-cut", image.string(), "--flash", flash.string(), "--plan", "-j", "8"});
  EXPECT_NE(wide.out.find("with 8 at a time (1 CPU usable)"), std::string::npos) << wide.out;
}

// The image's own program on the emulated core cuts and recovers exactly as the host build: the same operations at
// the same board times, the same classes, the same reruns.
TEST(CutCampaign, TheArmEngineGivesTheHostEnginesCampaign) {
  const std::vector<flashup::Payload> payloads{
      {".boot", flashup::payload_contents(".boot", fixture::pattern(0x2FC0, 30))},
      {".fpga", flashup::payload_contents(".fpga", fixture::pattern(0x3C0, 31))},
      {".uboot", fixture::pattern(0x800, 32)},
      {".linux", fixture::pattern(0x4000, 33)},
      {".rom", fixture::pattern(0x200, 34)},
      {".info", flashup::default_info()}};
  flashup::CampaignSetup s = setup();
  s.image = flashup::build_image(flashup::load_image(FLASHUP_UPDATER_ELF), payloads, flashup::ByteOrder::little);
  s.programs = 3;
  // Fast serial ports and erases keep the emulated core out of long polling loops.
  s.board.baud = 10'000'000;
  s.board.flash.timing.sector_erase_ns = 2'000'000;
  const flashup::Campaign host = flashup::run_campaign(s);
  s.engine = flashup::CampaignEngine::arm;
  const flashup::Campaign arm = flashup::run_campaign(s);

  flashup::CampaignNames names{"arm.elf", "old.bin", 1, 4, "typical", 3};
  auto report = [&](const flashup::Campaign& c) {
    nlohmann::json j = flashup::campaign_json(c, names);
    j["figures"].erase("host_s");
    j["figures"].erase("run_host_s");
    j["figures"].erase("cpu_s");
    return j.dump(2);
  };
  ASSERT_GT(host.cuts.size(), 10u);
  EXPECT_GE(host.windows.size(), 5u) << flashup::campaign_text(host, names);
  EXPECT_EQ(report(arm), report(host));
  EXPECT_EQ(flashup::campaign_svg(arm, names), flashup::campaign_svg(host, names));
}

// The command a report gives reproduces its cut: the same cut flash under the same timing, then the rerun.
TEST(CutCampaign, TheReproduceCommandGivesTheCutFlashAndTheRerun) {
  flashup::CampaignSetup s = setup();
  s.programs = 2;
  sim::apply_timing_profile(s.board, *sim::parse_timing_profile("worst"));
  flashup::Campaign c = flashup::run_campaign(s);
  fixture::ScratchDir dir{"power-cut-reproduce"};
  dir.write("small.elf", new_image());
  dir.write("old.bin", old_flash());
  std::vector<uint8_t> uncut = run(old_flash()).flash;
  const flashup::Cut& cut = *std::ranges::find_if(c.cuts, [&](const flashup::Cut& k) {
    return k.rerun != flashup::Rerun::none && c.ops[k.op].area() == flashup::FlashArea::code && !c.ops[k.op].erase;
  });
  std::string command = flashup::reproduce_command(c, cut, {"small.elf", "old.bin", 1, 4, "worst"});
  ASSERT_NE(command.find("--timing worst"), std::string::npos) << command;
  std::string path = std::string("PATH=") + FLASHUP_BIN_DIR + ":/usr/bin:/bin";
  std::string cut_part = command.substr(0, command.find("; "));
  auto first =
      fixture::run_tool({"/usr/bin/env", path, "/bin/sh", "-c", "cd " + dir.path().string() + " && " + cut_part});
  EXPECT_EQ(first.status, 1) << first.err;  // the run ends in the power cut
  std::ifstream in(dir.path() / "cut.bin", std::ios::binary);
  EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}),
            flashup::cut_flash(old_flash(), c.ops, cut.op, cut.seed, s.board.flash.timing));
  auto whole =
      fixture::run_tool({"/usr/bin/env", path, "/bin/sh", "-c", "cd " + dir.path().string() + " && " + command});
  EXPECT_EQ(whole.status, 0) << whole.err;
  std::ifstream after(dir.path() / "cut.bin", std::ios::binary);
  EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(after), {}), uncut);
}

// An update that leaves the board damaged without a cut fails the campaign first: a board that holds the new
// release with the FPGA header's magic zeroed, which the program, comparing only the data CRC word and the data,
// does not rewrite.
TEST(CutCampaign, AnUpdateThatLeavesADamagedBoardUncutFails) {
  fixture::ScratchDir dir{"power-cut-uncut"};
  std::vector<uint8_t> flash = fixture::flash_after_update(new_image());
  std::fill(flash.begin() + 0x10000, flash.begin() + 0x10004, uint8_t{0});
  auto image = dir.write("small.elf", new_image());
  auto board = dir.write("magic.bin", flash);
  auto r = fixture::run_tool({std::string(FLASHUP_BIN_DIR) + "/flashup", "power-cut", image.string(), "--flash",
                              board.string(), "--programs", "0", "--quiet"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("THE UPDATE FAILS WITHOUT A CUT", 0), 0u) << r.out;
  EXPECT_NE(r.err.find("FPGA damaged"), std::string::npos) << r.err;
}

TEST(CutCampaign, CommandWritesTheTableTheReportAndATimelineThatRenders) {
  fixture::ScratchDir dir{"power-cut"};
  auto image = dir.write("small.elf", new_image());
  auto flash = dir.write("old.bin", old_flash());
  auto report = dir.path() / "cuts.json";
  auto svg = dir.path() / "cuts.svg";
  auto r = fixture::run_tool({std::string(FLASHUP_BIN_DIR) + "/flashup", "power-cut", image.string(), "--flash",
                              flash.string(), "--programs", "20", "-j", "4", "--report", report.string(), "--svg",
                              svg.string(), "--seed", "18446744073709551615", "--verify", "3"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("boot loader damaged: does not start"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("cuts with an intact boot loader recover"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("cuts done"), std::string::npos) << r.err;
  std::ifstream back(flash, std::ios::binary);
  EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(back), {}), old_flash())
      << "the flash file was written";

  std::ifstream in(report);
  auto j = nlohmann::json::parse(in);
  EXPECT_GE(j["windows"].size(), 9u);
  EXPECT_EQ(j["edges_exact"], true);
  EXPECT_EQ(fixture::schema_errors(j), "");
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["inputs"]["jobs"], 4);
  EXPECT_EQ(j["failures"].size(), 0u);
  EXPECT_GT(j["no_start_share"].get<double>(), 0);
  EXPECT_EQ(j["cuts"][0]["fault"], "cut-erase:1");
  EXPECT_EQ(j["inputs"]["seed"], "18446744073709551615");
  EXPECT_TRUE(j["cuts"][0]["seed"].is_string());
  EXPECT_EQ(j["inputs"]["timing"], "typical");
  EXPECT_EQ(j["inputs"]["verify"], 3);
  EXPECT_EQ(j["figures"]["checks"], 3);
  EXPECT_EQ(j["figures"]["check_failures"], 0);
  EXPECT_NE(r.out.find("3 shared cuts rerun in full to check: all agree"), std::string::npos) << r.out;

  EXPECT_EQ(fixture::run_tool({"xmllint", "--noout", svg.string()}).status, 0);
  auto png = dir.path() / "cuts.png";
  auto render = fixture::run_tool({"rsvg-convert", "-o", png.string(), svg.string()});
  EXPECT_EQ(render.status, 0) << render.err;
  EXPECT_GT(std::filesystem::file_size(png), 1000u);
  std::ifstream svg_in(svg);
  std::string drawing((std::istreambuf_iterator<char>(svg_in)), {});
  EXPECT_EQ(drawing.find("<script"), std::string::npos);
  for (NextStart s : flashup::next_starts)
    EXPECT_NE(drawing.find(">" + std::string(flashup::next_start_text(s)) + "<"), std::string::npos) << "legend";

  auto missing = fixture::run_tool({std::string(FLASHUP_BIN_DIR) + "/flashup", "power-cut", image.string(), "--flash",
                                    (dir.path() / "none.bin").string()});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("none.bin"), std::string::npos) << missing.err;
  // Without --flash the board is erased, as for `flashup run`.
  auto erased = fixture::run_tool(
      {std::string(FLASHUP_BIN_DIR) + "/flashup", "power-cut", image.string(), "--programs", "0", "--quiet"});
  EXPECT_EQ(erased.status, 0) << erased.out << erased.err;
  EXPECT_NE(erased.out.find("from an erased board"), std::string::npos) << erased.out;
}

}  // namespace
