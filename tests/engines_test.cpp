// The same update run twice, by the host-built logic and by the board's program on the emulated ARM core:
// every byte the board sees must agree.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "panel/error_report.h"
#include "sim/engines/arm_engine.h"
#include "sim/engines/host_engine.h"
#include "sim/devices/timing_profile.h"
#include "tests/support/byte_compare.h"
#include "tests/support/byte_text.h"
#include "tests/support/elf_fixture.h"
#include "tests/support/violations.h"
#include "tools/image/image_builder.h"
#include "tools/image/image_file.h"

namespace {

using flashup::ByteOrder;

constexpr uint32_t image_addr = default_image_addr;
constexpr uint32_t flash_bytes = 0x400000;
constexpr uint32_t code_area = 0x20000;

// Everything one case sets up before both engines run it.
struct RunSetup {
  fixture::UpdatePayload payload;
  std::vector<std::string> left_out;     // payload sections not in the image
  sim::BoardSettings settings;
  ByteOrder order = ByteOrder::little;
  bool flash_from_first_run = false;     // the flash already holds what this image writes
  uint32_t extra_headers = 0;            // copies of the last section header appended to the table
};

struct Case {
  const char* name;
  std::function<void(RunSetup&)> arrange;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A code area of one sector and payloads of a few hundred bytes: every area is written, quickly.
RunSetup small_setup() {
  RunSetup s;
  s.payload.boot = 0x240;
  s.payload.fpga = 0x180;
  s.payload.uboot = 0x123;
  s.payload.linux_ = 0x456;
  s.payload.rom = 0x789;
  // Fast serial ports and erases keep the emulated core from spending minutes in polling loops.
  s.settings.baud = 10'000'000;
  s.settings.flash.timing.sector_erase_ns = 2'000'000;
  return s;
}

std::vector<uint8_t> build(const RunSetup& s) {
  flashup::ImageFile program = flashup::load_image(FLASHUP_UPDATER_ELF);
  std::vector<flashup::Payload> payloads;
  std::vector<fixture::ElfSection> sections = fixture::update_sections(s.payload);
  for (const fixture::ElfSection& section : sections)
    if (std::ranges::find(s.left_out, section.name) == s.left_out.end())
      payloads.push_back({*std::ranges::find(flashup::payload_section_names, section.name), section.contents});
  std::vector<uint8_t> image = flashup::build_image(program, payloads, s.order);
  if (s.extra_headers != 0) {
    // The section header table comes last: repeat its last header and count the copies in e_shnum.
    uint16_t shnum = flashup::get16(image, 48, s.order);
    std::vector<uint8_t> last(image.end() - flashup::elf_section_header_size, image.end());
    for (uint32_t i = 0; i < s.extra_headers; ++i) image.insert(image.end(), last.begin(), last.end());
    flashup::put16(image, 48, static_cast<uint16_t>(shnum + s.extra_headers), s.order);
  }
  return image;
}

// What one engine left on the board.
struct Result {
  sim::RunEnd end;
  std::optional<uint32_t> error_code;
  std::string port_c, port_b;
  sim::EventLog events;
  std::vector<uint8_t> flash;
};

Result collect(const sim::Board& board, sim::RunEnd end, std::optional<uint32_t> code) {
  auto flash = board.flash().contents();
  return {std::move(end), code, board.port_c().bytes(), board.port_b().bytes(), board.events(),
          {flash.begin(), flash.end()}};
}

void prepare(sim::Board& board, const std::vector<uint8_t>& flash) {
  if (!flash.empty()) std::ranges::copy(flash, board.flash().contents().begin());
}

Result run_host(const RunSetup& s, const std::vector<uint8_t>& image, const std::vector<uint8_t>& flash) {
  sim::Board board(s.settings);
  prepare(board, flash);
  board.load(image_addr, image);
  sim::RunEnd end = sim::run_program(board, image_addr);
  EXPECT_TRUE(testutil::no_violations(board)) << "host engine";
  return collect(board, end, error_code);
}

Result run_arm(const RunSetup& s, const std::vector<uint8_t>& image, const std::vector<uint8_t>& flash) {
  sim::Board board(s.settings);
  prepare(board, flash);
  sim::ArmStats stats;
  sim::RunEnd end = sim::run_arm(board, image, image_addr, stats);
  EXPECT_TRUE(testutil::no_violations(board)) << "arm engine";
  return collect(board, end, stats.error_code);
}

std::string event_text(const sim::PanelEvent& e) {
  return fmt::format("t={} kind={} text=\"{}\" value=0x{:x}", e.t_ns, static_cast<int>(e.kind), e.text, e.value);
}

::testing::AssertionResult same_events(const sim::EventLog& arm, const sim::EventLog& host) {
  for (size_t i = 0; i < std::max(arm.size(), host.size()); ++i) {
    if (i < arm.size() && i < host.size() && arm[i] == host[i]) continue;
    return ::testing::AssertionFailure()
           << "panel event " << i << " differs: arm " << (i < arm.size() ? event_text(arm[i]) : "(none)")
           << ", host " << (i < host.size() ? event_text(host[i]) : "(none)");
  }
  return ::testing::AssertionSuccess();
}

class EnginesTest : public ::testing::TestWithParam<Case> {};

TEST_P(EnginesTest, BothEnginesDriveTheBoardAlike) {
  RunSetup s = small_setup();
  GetParam().arrange(s);
  std::vector<uint8_t> image = build(s);
  std::vector<uint8_t> flash;
  if (s.flash_from_first_run) {
    sim::reset_program_state();
    flash = run_host(s, image, {}).flash;
  }

  sim::reset_program_state();
  Result host = run_host(s, image, flash);
  Result arm = run_arm(s, image, flash);

  EXPECT_EQ(sim::outcome_name(arm.end.outcome), sim::outcome_name(host.end.outcome))
      << "arm: " << arm.end.detail << "\nhost: " << host.end.detail;
  EXPECT_EQ(arm.end.value, host.end.value);
  EXPECT_EQ(arm.error_code, host.error_code);
  EXPECT_TRUE(testutil::same_bytes(host.port_c, arm.port_c)) << "port C";
  EXPECT_TRUE(testutil::same_bytes(host.port_b, arm.port_b)) << "port B";
  EXPECT_TRUE(same_events(arm.events, host.events));
  EXPECT_TRUE(fixture::same_bytes(arm.flash, host.flash)) << "flash";
}

const Case cases[] = {
    {"full_rewrite", [](RunSetup&) {}},
    {"unchanged_board", [](RunSetup& s) { s.flash_from_first_run = true; }},
    {"missing_code_section", [](RunSetup& s) { s.left_out = {".linux"}; }},
    {"code_area_too_large", [](RunSetup& s) { s.payload.rom = flash_bytes - code_area - 0x20; }},
    {"fpga_too_big", [](RunSetup& s) { s.payload.fpga = 0x10001; }},
    {"boot_too_big", [](RunSetup& s) { s.payload.boot = 64 + 0xE001; }},
    {"verify_failure_heals",
     [](RunSetup& s) { s.settings.flash.faults.push_back({sim::FlashFaultKind::weak_sector, 9, 1}); }},
    {"flash_error_halts",
     [](RunSetup& s) { s.settings.flash.faults.push_back({sim::FlashFaultKind::program_bad, code_area, 0}); }},
    {"unknown_chip", [](RunSetup& s) { s.settings.flash.device_id = 0x2200; }},
    {"status_0_code_ok", [](RunSetup& s) { s.settings.status_word = 0; }},
    {"status_4_dll_lan_failed", [](RunSetup& s) { s.settings.status_word = 4; }},
    {"status_2_reset", [](RunSetup& s) { s.settings.status_word = 2; }},
    {"status_6_reset", [](RunSetup& s) { s.settings.status_word = 6; }},
    {"status_8_reset", [](RunSetup& s) { s.settings.status_word = 8; }},
    {"status_14_reset", [](RunSetup& s) { s.settings.status_word = 14; }},
    {"status_1_returns", [](RunSetup& s) { s.settings.status_word = 1; }},
    {"big_endian_image", [](RunSetup& s) { s.order = ByteOrder::big; }},
    {"pool_exhausted", [](RunSetup& s) { s.extra_headers = 12000; }},
    {"worst_case_timing", [](RunSetup& s) { sim::apply_timing_profile(s.settings, sim::TimingProfile::worst); }},
};

INSTANTIATE_TEST_SUITE_P(Cases, EnginesTest, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A code area whose end passes 32 bits needs section sizes that no file can hold: the tools and the arm
// engine's loader refuse such a file before either engine runs, naming the section. The program's own stop
// for it is run from raw bytes on the board in the update tests.
TEST(EnginesRefuse, ACodeAreaWhoseEndPasses32Bits) {
  RunSetup s = small_setup();
  std::vector<uint8_t> image = build(s);
  const flashup::ImageFile built = flashup::parse_image("update.elf", image);
  for (const flashup::ElfSection& section : built.sections)
    if (section.name == ".rom")
      flashup::put32(image, built.shoff + uint64_t{flashup::elf_section_header_size} * section.index + 20,
                     0xFFFFFF00, s.order);
  auto refusal = [](const std::function<void()>& load) -> std::string {
    try {
      load();
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "(accepted)";
  };
  const auto outside = ::testing::AllOf(::testing::HasSubstr("(.rom): contents"),
                                        ::testing::HasSubstr("lie outside the file"));
  EXPECT_THAT(refusal([&] { flashup::parse_image("update.elf", image); }), outside);
  EXPECT_THAT(refusal([&] {
                sim::Board board(s.settings);
                sim::ArmStats stats;
                sim::run_arm(board, image, image_addr, stats);
              }),
              outside);
}

// The final LED cycle on the board's core: each step is followed by a pause of 1,800,000 counts under
// "CODE OK" and 900,000 under "DLL_LAN FAILED". The board clock counts device time only, so the steps
// are measured in the core's cycles: one more pass of the cycle, and the same pass under the other text.
TEST(FinalLedCycle, StepsOnTheCoreLastThePauseCounts) {
  auto run = [](uint32_t status, uint32_t passes) {
    RunSetup s = small_setup();
    s.settings.status_word = status;
    s.settings.final_passes = passes;
    sim::Board board(s.settings);
    sim::ArmStats stats;
    sim::RunEnd end = sim::run_arm(board, build(s), image_addr, stats);
    EXPECT_TRUE(testutil::no_violations(board));
    EXPECT_TRUE(sim::reached_code_ok(end.outcome)) << sim::outcome_name(end.outcome) << " " << end.detail;
    std::vector<uint32_t> steps;
    for (const auto& e : board.events())
      if (e.kind == sim::PanelEvent::Kind::leds) steps.push_back(e.value);
    steps.erase(steps.begin(), steps.end() - passes);
    const std::vector<uint32_t> latch = {0x90, 0x82};  // steps 17 and 18
    EXPECT_EQ(steps, std::vector<uint32_t>(latch.begin(), latch.begin() + passes));
    return stats;
  };
  const sim::ArmStats code_ok_1 = run(0, 1), code_ok_2 = run(0, 2), dll_lan_1 = run(4, 1);
  const double code_ok_step = static_cast<double>(code_ok_2.cycles - code_ok_1.cycles);
  // One pass under each text: they differ only in their pauses, by 900,000 counts.
  const double dll_lan_step = code_ok_step - static_cast<double>(code_ok_1.cycles - dll_lan_1.cycles);
  EXPECT_NEAR(code_ok_step / dll_lan_step, 2.0, 0.01) << code_ok_step << " and " << dll_lan_step << " cycles";
  EXPECT_GE(code_ok_2.instructions - code_ok_1.instructions, 1'800'000u) << "a count takes an instruction at least";
}

}  // namespace
