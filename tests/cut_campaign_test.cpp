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
#include "sim/engines/host_engine.h"
#include "tests/support/budget.h"
#include "tests/support/flash_fixture.h"
#include "tests/support/report_schema.h"
#include "tests/support/tool_run.h"
#include "tools/power_cut/cut_report.h"
#include "update/boot_area.h"
#include "update/final_status.h"
#include "update/fpga_area.h"

namespace {

using flashup::NextStart;

const std::vector<uint8_t>& new_image() {
  static const std::vector<uint8_t> image = fixture::small_update_image(1);
  return image;
}

// A board that holds the release before: other contents in every area and another directory, the code in
// sector 9 as well.
const std::vector<uint8_t>& old_flash() {
  static const std::vector<uint8_t> flash = fixture::flash_after_update(fixture::small_update_image(2, 0x300));
  return flash;
}

flashup::CampaignSetup setup(std::function<uint32_t(uint32_t)> entry = {}) {
  flashup::CampaignSetup s;
  s.image = new_image();
  s.image_name = "small.elf";
  s.old_flash = old_flash();
  s.programs = 4;
  s.jobs = 4;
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

TEST(CutCampaign, WindowsFollowFromTheLayoutAndEachCutIsReproducible) {
  const flashup::Campaign c = flashup::run_campaign(setup());
  ASSERT_EQ(c.failures(), 0u);
  struct Row {
    NextStart next;
    bool (*holds)(const flashup::FlashOp&);  // every cut of the window is in such an operation
    const char* first_op;                    // the window's first operation, empty when it spans none
  };
  const Row rows[] = {
      {NextStart::old_update, nullptr, ""},
      {NextStart::fpga_damaged,
       [](const flashup::FlashOp& op) { return op.sector() == 8 && op.offset < fixture::small_fpga_end; },
       "erase 1 (sector 8)"},
      {NextStart::old_update,
       [](const flashup::FlashOp& op) { return !op.erase && op.offset >= fixture::small_fpga_end && op.sector() == 8; },
       nullptr},
      {NextStart::second_stage_damaged,
       [](const flashup::FlashOp& op) {
         return op.area() == flashup::FlashArea::code && op.offset < fixture::small_code_end;
       },
       "erase 2 (sector 9)"},
      {NextStart::new_update,
       [](const flashup::FlashOp& op) { return !op.erase && op.offset >= fixture::small_code_end; }, nullptr},
      {NextStart::no_start, [](const flashup::FlashOp& op) { return op.area() == flashup::FlashArea::boot; },
       "erase 3 (sector 0)"},
      {NextStart::new_update, nullptr, ""},
  };
  ASSERT_EQ(c.windows.size(), std::size(rows)) << flashup::campaign_text(c, {});
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i + 1);
    const flashup::Window& w = c.windows[i];
    EXPECT_EQ(w.next, rows[i].next);
    if (rows[i].first_op && *rows[i].first_op == '\0') {
      EXPECT_EQ(w.first_cut, w.end_cut);
      EXPECT_EQ(w.first_op, w.end_op);
    } else {
      EXPECT_LT(w.first_cut, w.end_cut);
      if (rows[i].first_op) {
        EXPECT_EQ(c.ops[w.first_op].text(), rows[i].first_op);
      }
      for (size_t k = w.first_cut; k < w.end_cut; ++k)
        EXPECT_TRUE(rows[i].holds(c.ops[c.cuts[k].op])) << c.ops[c.cuts[k].op].text();
    }
    EXPECT_EQ(w.recovered, w.reruns);
    EXPECT_EQ(w.reruns == 0, w.next == NextStart::no_start || w.first_cut == w.end_cut);
  }
  // The board does not start only while the boot area is rewritten: from its first erase to its last word.
  const flashup::Window& dead = c.windows[5];
  EXPECT_EQ(dead.end_op, c.ops.size());
  EXPECT_EQ(dead.start_ns, c.ops[dead.first_op].start_ns);
  EXPECT_EQ(dead.end_ns, c.ops.back().end_ns);
  EXPECT_EQ(c.time_in(NextStart::no_start), dead.end_ns - dead.start_ns);
  EXPECT_EQ(c.windows.back().end_ns, c.update_ns);

  // Each cut is the one a run with its fault and seed makes: the first cut of each window, erases and programs of
  // every area.
  flashup::References refs = flashup::make_references(flashup::parse_image("small.elf", new_image()), old_flash());
  for (const flashup::Window& w : c.windows) {
    if (w.first_cut == w.end_cut) continue;
    const flashup::Cut& cut = c.cuts[w.first_cut];
    const flashup::FlashOp& op = c.ops[cut.op];
    SCOPED_TRACE(op.text());
    Outcome r = run(old_flash(), {fault_of(op)}, cut.seed);
    ASSERT_EQ(r.end.outcome, sim::Outcome::power_cut);
    EXPECT_EQ(r.end_ns, cut.cut_ns);
    flashup::Verdict v = flashup::classify(r.flash, refs);
    EXPECT_EQ(v.next, cut.verdict.next);
    EXPECT_EQ(v.why, cut.verdict.why);
  }
}

TEST(CutCampaign, AProgramThatTrustsAHalfWrittenDirectoryIsNotRecovered) {
  flashup::Campaign c = flashup::run_campaign(setup(entry_trusting_the_directory));
  ASSERT_GT(c.failures(), 0u) << flashup::campaign_text(c, {});
  const Outcome clean = run(old_flash(), {}, 1, entry_trusting_the_directory);
  size_t reproduced = 0;
  for (const flashup::Cut& cut : c.cuts) {
    if (!cut.rerun || cut.recovered) continue;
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
  EXPECT_NE(text.find("cp old.bin cut.bin && flashup run small.elf --flash cut.bin --fault cut-program:"),
            std::string::npos) << text;

  // The report says so where a CI job looks: it fits its schema, ok is false, and the README's CI recipe fails on
  // it naming the command that reproduces a cut.
  fixture::ScratchDir dir{"ci-gate"};
  nlohmann::json report =
      flashup::power_cut_report(c, {"small.elf", "old.bin", 1, 4}, setup(entry_trusting_the_directory), "typical");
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

TEST(CutCampaign, PlanFollowsTheCpusTheProcessMayUseAndStopsBeforeAnyCut) {
  fixture::ScratchDir dir{"power-cut-plan"};
  auto image = dir.write("small.elf", new_image());
  auto flash = dir.write("old.bin", old_flash());
  auto report = dir.path() / "cuts.json";
  std::string flashup = std::string(FLASHUP_BIN_DIR) + "/flashup";
  auto r = fixture::run_tool({"taskset", "-c", "0", flashup, "power-cut", image.string(), "--flash", flash.string(),
                              "--plan", "--report", report.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("cuts, so "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("with 1 at a time (1 CPU usable)"), std::string::npos)
      << "-j defaults to the affinity: " << r.out;
  EXPECT_EQ(r.out.find("next power-on"), std::string::npos) << "no cut is made: " << r.out;
  EXPECT_FALSE(std::filesystem::exists(report));

  auto wide = fixture::run_tool(
      {"taskset", "-c", "0", flashup, "power-cut", image.string(), "--flash", flash.string(), "--plan", "-j", "8"});
  EXPECT_NE(wide.out.find("with 8 at a time (1 CPU usable)"), std::string::npos) << wide.out;
}

TEST(CutCampaign, CommandWritesTheTableTheReportAndATimelineThatRenders) {
  fixture::ScratchDir dir{"power-cut"};
  auto image = dir.write("small.elf", new_image());
  auto flash = dir.write("old.bin", old_flash());
  auto report = dir.path() / "cuts.json";
  auto svg = dir.path() / "cuts.svg";
  auto r = fixture::run_tool({std::string(FLASHUP_BIN_DIR) + "/flashup", "power-cut", image.string(), "--flash",
                              flash.string(), "--programs", "0", "-j", "4", "--report", report.string(), "--svg",
                              svg.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("boot loader damaged: the board does not start"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("cuts with an intact boot loader recover"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("cuts done"), std::string::npos) << r.err;
  std::ifstream back(flash, std::ios::binary);
  EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(back), {}), old_flash())
      << "the flash file was written";

  std::ifstream in(report);
  auto j = nlohmann::json::parse(in);
  EXPECT_EQ(fixture::schema_errors(j), "");
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["inputs"]["seed"], "1");
  EXPECT_EQ(j["inputs"]["jobs"], 4);
  EXPECT_EQ(j["windows"].size(), 7u);
  EXPECT_EQ(j["failures"].size(), 0u);
  EXPECT_GT(j["no_start_share"].get<double>(), 0);
  EXPECT_EQ(j["cuts"][0]["fault"], "cut-erase:1");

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

  auto missing = fixture::run_tool({std::string(FLASHUP_BIN_DIR) + "/flashup", "power-cut", image.string(),
                                    "--flash", (dir.path() / "none.bin").string()});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("none.bin"), std::string::npos) << missing.err;
}

}  // namespace
