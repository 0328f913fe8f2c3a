// The run's waveform: the lines it shows against the devices' own records, and the file against real VCD readers.
#include "sim/trace/trace.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/address_map.h"
#include "panel/lcd.h"
#include "sim/board/simulated_board.h"
#include "sim/engines/host_engine.h"
#include "tests/support/budget.h"
#include "tests/support/elf_fixture.h"
#include "tests/support/tool_run.h"
#include "tests/support/vcd_reader.h"
#include "tools/image/sample_image.h"

namespace {

const std::string flashup = std::string(FLASHUP_BIN_DIR) + "/flashup";

// A board whose devices report to a trace kept in memory, up to a bound: a program that loops on a device
// fails its test at finish() instead of filling the memory.
struct TracedBoard {
  static constexpr size_t max_text = size_t{64} << 20;
  explicit TracedBoard(sim::BoardSettings settings = fixture::budgeted(fixture::short_run_s))
      : board(std::move(settings)) {
    board.set_trace(&trace);
  }

  fixture::VcdFile finish(sim::Outcome outcome) {
    board.set_trace(nullptr);
    trace.finish(board.clock().now_ns(), outcome);
    if (full) throw std::runtime_error("the trace passed 64 MiB: the run went on far longer than it should");
    return fixture::parse_vcd(text);
  }

  std::string text;
  bool full = false;
  sim::Board board;
  sim::Trace trace{[this](std::span<const uint8_t> bytes) {
    if (text.size() + bytes.size() > max_text) full = true;
    if (!full) text.append(bytes.begin(), bytes.end());
  }};
};

struct RegisterWrite {
  uint64_t t_ns;
  uint32_t offset;
  uint16_t value;
  bool operator==(const RegisterWrite&) const = default;
};

std::string text_of(const std::vector<RegisterWrite>& writes) {
  std::string text;
  for (const auto& w : writes) text += fmt::format("  {:>9} ns  0x{:02x} = 0x{:04x}\n", w.t_ns, w.offset, w.value);
  return text;
}

// The bank's register writes as the trace's panel lines show them: register 0x08 from its six lines, the strobe
// register from its bit 1, the data register from the data lines. Only writes that change a value show.
std::vector<RegisterWrite> writes_from_lines(const fixture::VcdFile& vcd) {
  const std::vector<std::pair<std::string, unsigned>> lines = {{"panel_reset", 7},   {"panel_wr_n", 8},
                                                               {"panel_sel0_n", 9},  {"panel_sel1_n", 10},
                                                               {"panel_sel2_n", 11}, {"panel_rs_rd_n", 12}};
  std::vector<RegisterWrite> writes;
  std::vector<uint64_t> times;
  for (const auto& [name, bit] : lines)
    for (const auto& c : vcd.of(name)) times.push_back(c.t_ns);
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  for (uint64_t t : times.empty() ? times : std::vector<uint64_t>(times.begin() + 1, times.end())) {
    uint16_t word = 0;
    for (const auto& [name, bit] : lines) word |= static_cast<uint16_t>(vcd.value_at(name, t) << bit);
    writes.push_back({t, panel_reg_select, word});
  }
  const auto& strobe = vcd.of("panel_strobe");
  for (size_t i = 1; i < strobe.size(); ++i)
    writes.push_back({strobe[i].t_ns, panel_reg_strobe, static_cast<uint16_t>(strobe[i].number() << 1)});
  for (const auto& c : vcd.of("panel_data"))
    if (c.value != "x") writes.push_back({c.t_ns, panel_reg_data, static_cast<uint16_t>(c.number())});
  std::sort(writes.begin(), writes.end(), [](const auto& a, const auto& b) { return a.t_ns < b.t_ns; });
  return writes;
}

class Trace : public ::testing::Test {
 protected:
  void SetUp() override { sim::reset_program_state(); }
};

TEST_F(Trace, PanelLinesGiveBackTheBankWritesAndTheDisplayPins) {
  sim::BoardSettings settings = fixture::budgeted(fixture::short_run_s);
  settings.panel.trace = true;
  TracedBoard traced(settings);
  sim::RunEnd end = sim::run_call(traced.board, [] {
    lcd_init();
    return 0u;
  });
  ASSERT_EQ(end.outcome, sim::Outcome::returned) << end.detail;
  fixture::VcdFile vcd = traced.finish(end.outcome);

  // Every write that changed a register of the bus, at its board time, and nothing else.
  std::vector<RegisterWrite> expected;
  std::array<int, 0x54> last{};
  last.fill(-1);
  last[panel_reg_strobe] = 0;
  last[panel_reg_select] = 0x1F00;
  for (const auto& a : traced.board.panel().accesses()) {
    bool bus = a.offset == panel_reg_strobe || a.offset == panel_reg_select || a.offset == panel_reg_data;
    if (!a.write || !bus || last[a.offset] == a.value) continue;
    last[a.offset] = a.value;
    expected.push_back({a.t_ns, a.offset, a.value});
  }
  std::vector<RegisterWrite> decoded = writes_from_lines(vcd);
  ASSERT_EQ(decoded, expected) << "from the trace:\n" << text_of(decoded) << "from the bank:\n" << text_of(expected);

  // The first two cycles of the panel set-up: the LED latch with key row 0, then the function set with key row 1.
  auto words = [](std::initializer_list<std::pair<uint32_t, uint16_t>> list) {
    std::vector<std::pair<uint32_t, uint16_t>> out(list);
    return out;
  };
  const auto led_cycle = words({{0x02, 0x0002}, {0x02, 0x0000}, {0x08, 0x1D00}, {0x08, 0x0D00}, {0x08, 0x1D00},
                                {0x08, 0x1F00}, {0x52, 0x0080}, {0x02, 0x0002}, {0x02, 0x0000}, {0x08, 0x1B00},
                                {0x08, 0x1A00}, {0x08, 0x1B00}, {0x08, 0x1F00}});
  const auto function_set = words({{0x02, 0x0002}, {0x02, 0x0000}, {0x08, 0x1B00}, {0x08, 0x0B00}, {0x08, 0x1B00},
                                   {0x08, 0x1F00}, {0x52, 0x0038}, {0x02, 0x0002}, {0x02, 0x0000}, {0x08, 0x0700},
                                   {0x08, 0x0600}, {0x08, 0x0700}, {0x08, 0x1F00}});
  // Before them: register 0x08 = 0x1F80 and one strobe pulse.
  ASSERT_GE(decoded.size(), 3u + led_cycle.size() + function_set.size());
  auto cycle_at = [&](size_t first, const std::vector<std::pair<uint32_t, uint16_t>>& want) {
    std::vector<std::pair<uint32_t, uint16_t>> got;
    for (size_t i = first; i < first + want.size(); ++i) got.emplace_back(decoded[i].offset, decoded[i].value);
    EXPECT_EQ(got, want) << text_of(decoded);
  };
  cycle_at(3, led_cycle);
  cycle_at(3 + led_cycle.size(), function_set);

  // The function set as the display controller's pins show it: E high from word 2 to word 3 of the
  // write-select, RS low for an instruction, the byte on the data lines, then busy for the 4.1 ms that the
  // first function set of the initialisation asks.
  uint64_t e_rise = decoded[3 + led_cycle.size() + 10].t_ns;
  uint64_t e_fall = decoded[3 + led_cycle.size() + 11].t_ns;
  const auto& e = vcd.of("lcd_e");
  ASSERT_GE(e.size(), 3u);
  EXPECT_EQ(e[1].t_ns, e_rise);
  EXPECT_EQ(e[2].t_ns, e_fall);
  EXPECT_EQ(vcd.value_at("lcd_rs", e_rise), 0u);
  EXPECT_EQ(vcd.value_at("lcd_db", e_rise), 0x38u);
  // Before it, the controller was busy with its power-on from the bank's power bit in register 0x04.
  const auto& busy = vcd.of("lcd_busy");
  ASSERT_GE(busy.size(), 5u);
  uint64_t power_on = 0;
  for (const auto& a : traced.board.panel().accesses())
    if (a.write && a.offset == panel_reg_enable && power_on == 0) power_on = a.t_ns;
  EXPECT_EQ(busy[1].t_ns, power_on);
  EXPECT_EQ(busy[2].t_ns, power_on + settings.panel.timing.power_on_ns);
  EXPECT_EQ(busy[3].t_ns, e_rise);
  EXPECT_EQ(busy[4].t_ns, e_rise + 4'100'000);
  // The LED latch took 0x80 when its select pulled the write strobe.
  const auto& leds = vcd.of("leds");
  ASSERT_EQ(leds.size(), 2u);
  EXPECT_EQ(leds[0].value, "x");
  EXPECT_EQ(leds[1].t_ns, decoded[3 + 10].t_ns);
  EXPECT_EQ(leds[1].number(), 0x80u);
  EXPECT_EQ(vcd.of("outcome_returned").size(), 1u);
}

TEST_F(Trace, SerialLineCarriesStartDataAndStopBitsAtTheBaudRate) {
  TracedBoard traced;
  traced.board.clock().advance(1000);
  traced.board.write(uart_c_data, 1, 'K');  // 0x4B: bits 1 1 0 1 0 0 1 0 from bit 0
  uint64_t t0 = traced.board.clock().now_ns();
  traced.board.clock().advance(200'000);
  traced.board.write(uart_b_data, 1, 0xFF);
  uint64_t t1 = traced.board.clock().now_ns();
  fixture::VcdFile vcd = traced.finish(sim::Outcome::idle);

  const uint64_t byte_ns = 10 * 1'000'000'000ULL / 115200;
  auto bit = [&](uint64_t start, unsigned k) { return start + k * byte_ns / 10; };
  std::vector<std::pair<uint64_t, std::string>> c, b;
  for (const auto& x : vcd.of("uart_c_tx")) c.emplace_back(x.t_ns, x.value);
  for (const auto& x : vcd.of("uart_b_tx")) b.emplace_back(x.t_ns, x.value);
  EXPECT_EQ(c, (std::vector<std::pair<uint64_t, std::string>>{{0, "1"},
                                                               {t0, "0"},
                                                               {bit(t0, 1), "1"},
                                                               {bit(t0, 3), "0"},
                                                               {bit(t0, 4), "1"},
                                                               {bit(t0, 5), "0"},
                                                               {bit(t0, 7), "1"},
                                                               {bit(t0, 8), "0"},
                                                               {bit(t0, 9), "1"}}));
  EXPECT_EQ(b, (std::vector<std::pair<uint64_t, std::string>>{{0, "1"}, {t1, "0"}, {bit(t1, 1), "1"}}));
  // The run ended while port B still sent: the file goes on until its stop bit is over.
  EXPECT_EQ(vcd.of("outcome_idle").at(0).t_ns, t1);
  EXPECT_EQ(vcd.last_time, t1 + byte_ns);
}

TEST_F(Trace, FlashReadyBusyFollowsProgramsErasesResetsPowerCutsAndViolations) {
  sim::BoardSettings settings = fixture::budgeted(fixture::short_run_s);
  settings.flash.faults = {{sim::FlashFaultKind::erase_hang, 10, 0}, {sim::FlashFaultKind::cut_in_program, 0, 2}};
  TracedBoard traced(settings);
  sim::Board& board = traced.board;
  auto cmd = [&](uint32_t word, uint16_t value) { board.write(flash_base + 2 * word, 2, value); };
  auto unlock = [&] {
    cmd(0x5555, 0xAA);
    cmd(0x2AAA, 0x55);
  };
  std::vector<std::pair<uint64_t, std::string>> ready, sector;

  unlock();
  cmd(0x5555, 0xA0);
  board.write(flash_base + 0x20000, 2, 0x1234);  // a program in sector 9
  uint64_t program = board.clock().now_ns();
  board.write(flash_base + 0x20000, 2, 0x1234);  // a write cycle while it programs: a violation
  uint64_t ignored = board.clock().now_ns();
  while (board.read(flash_base + 0x20000, 2) != 0x1234) {}

  unlock();
  cmd(0x5555, 0x80);
  unlock();
  board.write(flash_base + 0x30000, 2, 0x30);  // an erase of sector 10 that never completes
  uint64_t erase = board.clock().now_ns();
  while ((board.read(flash_base + 0x30000, 2) & 0x20) == 0) {}
  cmd(0, 0xF0);  // abandoned once past its time limit
  uint64_t reset = board.clock().now_ns();

  unlock();
  cmd(0x5555, 0xA0);
  board.write(flash_base + 0x2, 2, 0x0000);  // the second program, in sector 0: the power goes during it
  uint64_t cut = board.clock().now_ns();
  fixture::VcdFile vcd = traced.finish(sim::Outcome::power_cut);

  for (const auto& x : vcd.of("flash_ry_by_n")) ready.emplace_back(x.t_ns, x.value);
  for (const auto& x : vcd.of("flash_sector")) sector.emplace_back(x.t_ns, x.value);
  ASSERT_EQ(ready.size(), 7u);
  EXPECT_EQ(ready[1], std::make_pair(program, std::string("0")));
  EXPECT_EQ(ready[2], std::make_pair(program + 7'000, std::string("1")));
  EXPECT_EQ(ready[3], std::make_pair(erase, std::string("0")));
  EXPECT_EQ(ready[4], std::make_pair(reset, std::string("1")));
  EXPECT_EQ(ready[5].second, "0");
  EXPECT_EQ(ready[6].second, "1");
  EXPECT_LT(ready[5].first, ready[6].first);
  EXPECT_LE(ready[6].first, cut) << "the line rises when the power goes, inside the program";
  EXPECT_EQ(sector, (std::vector<std::pair<uint64_t, std::string>>{
                        {0, "x"}, {program, "1001"}, {erase, "1010"}, {ready[5].first, "0"}}));
  EXPECT_EQ(vcd.of("outcome_power_cut").at(0).t_ns, cut);
  ASSERT_EQ(vcd.of("violation_flash_busy").size(), 1u);
  EXPECT_EQ(vcd.of("violation_flash_busy")[0].t_ns, ignored);
}

// The sample image's update, traced whole with one-bit signals: a real UART decoder reads its console back.
TEST(TraceFile, SigrokDecodesTheConsoleOfTheSampleUpdate) {
  fixture::ScratchDir dir("trace-sample");
  auto image = dir.write("update.elf", flashup::build_sample_image(FLASHUP_UPDATER_ELF));
  auto vcd = dir.path() / "run.vcd";
  auto console = dir.path() / "console.bin";
  auto run = fixture::run_tool({flashup, "run", image.string(), "--quiet", "--console", console.string(), "--trace",
                                vcd.string(), "--trace-bits"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LT(std::filesystem::file_size(vcd), 50'000'000u) << "the whole update's trace";
  // 1 MHz samples (8.7 per bit at 115200 baud), idle stretches cut to 1 ms.
  auto decoded = fixture::run_tool({"sigrok-cli", "-I", "vcd:downsample=1000:compress=1000", "-i", vcd.string(), "-P",
                                    "uart:rx=uart_c_tx:baudrate=115200", "-B", "uart=rx"});
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  std::ifstream in(console, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 4000u);
  EXPECT_TRUE(decoded.out == bytes) << "sigrok gave " << decoded.out.size() << " bytes for the run's " << bytes.size()
                                    << "; they part at byte "
                                    << std::mismatch(bytes.begin(), bytes.end(), decoded.out.begin(),
                                                     decoded.out.end()).first - bytes.begin();
}

class TraceCommand : public ::testing::Test {
 protected:
  fixture::ScratchDir dir{"trace-cmd"};
  std::filesystem::path image = dir.write(
      "update.elf",
      fixture::build_elf({.sections = fixture::update_sections(
                              {.boot = 0x240, .fpga = 0x240, .uboot = 0x100, .linux_ = 0x2000, .rom = 0x100})})
          .bytes);
  std::filesystem::path vcd = dir.path() / "run.vcd";

  fixture::ToolResult run(std::vector<std::string> extra) {
    std::vector<std::string> argv = {flashup, "run", image.string(), "--quiet", "--trace", vcd.string(), "--budget",
                                     std::to_string(fixture::short_run_s)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return fixture::run_tool(argv);
  }
};

TEST_F(TraceCommand, GtkwaveConvertsTheTraceAndTheWindowLimitsIt) {
  auto whole = run({});
  ASSERT_EQ(whole.status, 0) << whole.err;
  auto fst = dir.path() / "run.fst";
  auto converted = fixture::run_tool({"vcd2fst", vcd.string(), fst.string()});
  EXPECT_EQ(converted.status, 0) << converted.err;
  EXPECT_GT(std::filesystem::file_size(fst), 0u);
  std::ifstream in(vcd);
  fixture::VcdFile file = fixture::parse_vcd(std::string((std::istreambuf_iterator<char>(in)), {}));
  EXPECT_EQ(file.timescale, "1ns");
  EXPECT_EQ(file.vars.at("leds").width, 8u);
  EXPECT_EQ(file.vars.at("flash_sector").width, 7u);
  ASSERT_EQ(file.of("outcome_code_ok").size(), 1u);
  uint64_t end = file.of("outcome_code_ok")[0].t_ns;
  EXPECT_GT(file.of("flash_ry_by_n").size(), 1000u);

  auto windowed = run({"--trace-window", "0.2:0.25"});
  ASSERT_EQ(windowed.status, 0) << windowed.err;
  std::ifstream in2(vcd);
  fixture::VcdFile part = fixture::parse_vcd(std::string((std::istreambuf_iterator<char>(in2)), {}));
  for (const auto& [name, changes] : part.changes) {
    for (const auto& c : changes) {
      ASSERT_GE(c.t_ns, 200'000'000u) << name;
      ASSERT_LE(c.t_ns, 250'000'000u) << name;
    }
  }
  EXPECT_EQ(part.last_time, 250'000'000u);
  EXPECT_TRUE(part.of("outcome_code_ok").empty()) << "the run ended at " << end << " ns, after the window";
  EXPECT_EQ(dir.leftovers(), std::vector<std::string>{});
}

TEST_F(TraceCommand, BadTraceOptionsExitWithTwoAndLeaveNoFile) {
  struct Case {
    std::vector<std::string> argv;
    std::string message;
  };
  const Case cases[] = {
      {{flashup, "run", image.string(), "--trace-window", "0:1"}, "need --trace FILE"},
      {{flashup, "run", image.string(), "--trace", vcd.string(), "--trace-window", "2"}, "START:END"},
      {{flashup, "run", image.string(), "--trace", vcd.string(), "--trace-window", "2:1"}, "END must come after"},
      {{flashup, "run", image.string(), "--trace", vcd.string(), "--trace-window", "-1:1"}, "'-1' is not a number"},
      {{flashup, "run", image.string(), "--trace", vcd.string(), "--trace-window", "0:1s"}, "'1s' is not a number"},
      {{flashup, "run", image.string(), "--trace", (dir.path() / "no" / "run.vcd").string()}, "does not exist"},
      // Refused once the trace is staged: the image carries no program for the arm engine.
      {{flashup, "run", image.string(), "--trace", vcd.string(), "--engine", "arm"}, "update.elf:"},
  };
  for (const Case& c : cases) {
    auto result = fixture::run_tool(c.argv);
    EXPECT_EQ(result.status, 2) << c.message << "\n" << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << "stderr: " << result.err;
    EXPECT_FALSE(std::filesystem::exists(vcd)) << c.message;
    EXPECT_EQ(dir.leftovers(), std::vector<std::string>{}) << c.message;
  }
}

}  // namespace
