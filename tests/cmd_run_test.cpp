// `flashup run` as a user runs it: exit statuses, the report's fields and the flash file it leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/elf_fixture.h"
#include "tests/support/tool_run.h"
#include "tests/support/violations.h"
#include "tools/image_builder.h"
#include "tools/image_file.h"

namespace {

const std::string flashup = std::string(FLASHUP_BIN_DIR) + "/flashup";

// A small but complete update image: every area is written, in a fraction of a second.
const fixture::UpdatePayload small_sizes{.boot = 0x240, .fpga = 0x240, .uboot = 0x100, .linux_ = 0x12000, .rom = 0x100};

std::vector<uint8_t> small_image() { return fixture::build_elf({.sections = fixture::update_sections(small_sizes)}).bytes; }

nlohmann::json read_json(const std::filesystem::path& path) {
  std::ifstream in(path);
  return nlohmann::json::parse(in);
}

class RunCommand : public ::testing::Test {
 protected:
  fixture::ScratchDir dir{"cmd-run"};
  std::filesystem::path image = dir.write("update.elf", small_image());
  std::filesystem::path flash = dir.path() / "board.bin";
  std::filesystem::path report = dir.path() / "run.json";

  // One run; whatever its outcome, the program must break no device rule on the way.
  fixture::ToolResult run(std::vector<std::string> extra) {
    std::vector<std::string> argv = {flashup, "run", image.string(), "--flash", flash.string(),
                                     "--report", report.string(), "--quiet"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::filesystem::remove(report);
    fixture::ToolResult result = fixture::run_tool(argv);
    if (std::filesystem::exists(report)) {
      EXPECT_TRUE(testutil::no_violations(read_json(report))) << argv.back();
    }
    return result;
  }
};

TEST_F(RunCommand, ExitStatusSaysWhetherTheRunReachedCodeOk) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string outcome;
    unsigned error_code;
  };
  const Case cases[] = {
      {{}, 0, "code_ok", 0},
      {{"--status", "4"}, 0, "dll_lan_failed", 0},
      {{"--status", "0x8"}, 0, "reset", 0},
      {{"--status", "3"}, 0, "returned", 0},
      {{"--device-id", "0x2200"}, 1, "halt", 4},
      {{"--fault", "program-hang:0x20000"}, 1, "halt", 21},
      {{"--fault", "program-bad:0x10000"}, 1, "halt", 19},
      {{"--fault", "cut-program:5"}, 1, "power_cut", 0},
      {{"--budget", "0.5"}, 1, "timeout", 0},
      {{"--timing", "worst"}, 0, "code_ok", 0},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(flash);
    auto result = run(c.args);
    std::string what = c.args.empty() ? "no options" : c.args[0] + " " + c.args[1];
    ASSERT_EQ(result.status, c.status) << what << "\n" << result.err;
    auto r = read_json(report);
    EXPECT_EQ(r["outcome"], c.outcome) << what;
    EXPECT_EQ(r["error_code"], c.error_code) << what;
  }
}

TEST_F(RunCommand, UsageAndFileErrorsExitWithTwoAndSayWhatIsWrong) {
  std::vector<uint8_t> bytes = small_image();
  bytes.resize(0x200);
  std::filesystem::path cut = dir.write("cut.elf", bytes);
  struct Case {
    std::vector<std::string> argv;
    std::string message;
  };
  const Case cases[] = {
      {{flashup, "run", (dir.path() / "missing.elf").string()}, "missing.elf"},
      {{flashup, "run", cut.string()}, "cut.elf: section header"},
      {{flashup, "run", image.string(), "--load-addr", "12k"}, "--load-addr 12k"},
      {{flashup, "run", image.string(), "--load-addr", "0x780000"}, "pool"},
      {{flashup, "run", image.string(), "--fault", "melt:3"}, "--fault melt:3"},
      {{flashup, "run", image.string(), "--engine", "fpga"}, "--engine fpga"},
      {{flashup, "run", image.string(), "--timing", "slow"}, "--timing slow: not a timing profile"},
      {{flashup, "run", image.string(), "--cpu-mhz", "0"}, "--cpu-mhz 0: out of range"},
      {{flashup, "run", image.string(), "--flash", (dir.path() / "no" / "board.bin").string()}, "does not exist"},
      {{flashup, "run"}, "IMAGE"},
  };
  for (const Case& c : cases) {
    auto result = fixture::run_tool(c.argv);
    EXPECT_EQ(result.status, 2) << c.message << "\n" << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << "stderr: " << result.err;
  }
}

TEST_F(RunCommand, ReportTellsWhatTheUpdateDid) {
  auto first = run({});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.err.find("board.bin does not exist; the board starts with an erased flash"), std::string::npos);
  auto r = read_json(report);
  EXPECT_EQ(r["display"], "CODE OK         ");
  EXPECT_EQ(r["display_on"], true);
  EXPECT_EQ(r["leds"], 0x90);
  EXPECT_GT(r["board_time_s"].get<double>(), 0.25);
  EXPECT_EQ(r["timing"], "typical");
  EXPECT_EQ(r["flash_changed"], nlohmann::json({0, 1, 2, 3, 4, 5, 6, 8, 9, 10}));
  bool sector9_written = false;
  for (const auto& s : r["sectors"])
    if (s["index"] == 9) sector9_written = s["written"] == 1 && s["verify_failures"] == 0;
  EXPECT_TRUE(sector9_written) << r["sectors"].dump();
  bool saw_text = false, saw_leds = false;
  for (const auto& e : r["events"]) {
    saw_text |= e.contains("display") && e["display"] == "WRITING SECT.  9";
    saw_leds |= e.contains("leds");
  }
  EXPECT_TRUE(saw_text && saw_leds);
  EXPECT_EQ(std::filesystem::file_size(flash), 0x400000u);

  // The same board again: only the code area is erased and written.
  auto second = run({});
  ASSERT_EQ(second.status, 0) << second.err;
  auto again = read_json(report);
  EXPECT_EQ(again["flash_changed"], nlohmann::json::array());
  EXPECT_EQ(again["flash"]["erase_cycles"][8], 0);
  EXPECT_EQ(again["flash"]["erase_cycles"][9], 1);
}

TEST_F(RunCommand, FlashKeepsWhatWasDoneWhenTheRunStopsHalfWay) {
  auto result = run({"--fault", "program-hang:0x20000"});
  ASSERT_EQ(result.status, 1) << result.err;
  auto r = read_json(report);
  EXPECT_EQ(r["display"], "WRITING SECT.  9");
  EXPECT_EQ(r["leds"], 0xFF);
  EXPECT_EQ(r["halt_leds"], 0x96) << "step 2 of the progress LEDs, lit";
  // The FPGA sector was written before the code area's first word failed.
  EXPECT_EQ(r["flash_changed"], nlohmann::json({8}));
  std::ifstream in(flash, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), 0x400000u);
  std::vector<uint8_t> fpga = fixture::update_sections(small_sizes)[1].contents;
  EXPECT_TRUE(std::equal(fpga.begin(), fpga.end(), reinterpret_cast<const uint8_t*>(bytes.data()) + 0x10000))
      << "sector 8 holds the FPGA section";
  EXPECT_FALSE(std::filesystem::exists(flash.string() + ".tmp"));
}

// The arm engine counts the program's own time on the core; the board time is the devices' plus the CPU's.
TEST_F(RunCommand, ArmEngineAddsTheCpuTimeToTheBoardTime) {
  std::vector<flashup::Payload> payloads;
  for (const fixture::ElfSection& s : fixture::update_sections(small_sizes))
    payloads.push_back({*std::ranges::find(flashup::payload_section_names, s.name), s.contents});
  image = dir.write("arm.elf", flashup::build_image(flashup::load_image(FLASHUP_UPDATER_ELF), payloads,
                                                    flashup::ByteOrder::little));
  auto figures = [&](std::vector<std::string> extra) {
    std::filesystem::remove(flash);
    extra.insert(extra.end(), {"--status", "3"});  // the entry returns: no final LED cycle
    auto result = run(extra);
    EXPECT_EQ(result.status, 0) << result.err;
    return read_json(report);
  };
  auto host = figures({});
  auto arm = figures({"--engine", "arm"});
  auto slow = figures({"--engine", "arm", "--cpu-mhz", "100"});

  EXPECT_FALSE(host.contains("cpu_time_s"));
  EXPECT_EQ(host["board_time_s"], host["device_time_s"]);
  EXPECT_EQ(arm["device_time_s"], host["device_time_s"]) << "the CPU's time does not move the devices' clock";
  double cpu = arm["cpu_time_s"].get<double>();
  EXPECT_GT(cpu, 0.0);
  EXPECT_DOUBLE_EQ(arm["board_time_s"].get<double>(), arm["device_time_s"].get<double>() + cpu);
  EXPECT_DOUBLE_EQ(slow["cpu_time_s"].get<double>(), 2 * cpu);
  EXPECT_EQ(arm["engine_figures"]["cycles"], slow["engine_figures"]["cycles"]);
  EXPECT_GE(arm["engine_figures"]["cycles"].get<uint64_t>(), arm["engine_figures"]["instructions"].get<uint64_t>());
}

}  // namespace
