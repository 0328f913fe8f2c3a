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

#include "board/board.h"
#include "flash/flash_chip.h"
#include "host/elf_file.h"
#include "panel/error_report.h"
#include "sim/engines/arm_engine.h"
#include "sim/engines/host_engine.h"
#include "sim/devices/timing_profile.h"
#include "tests/support/budget.h"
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
  sim::BoardSettings settings = fixture::budgeted(fixture::update_run_s);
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
  uint64_t board_ns = 0;
};

Result collect(const sim::Board& board, sim::RunEnd end, std::optional<uint32_t> code) {
  auto flash = board.flash().contents();
  return {std::move(end), code, board.port_c().bytes(), board.port_b().bytes(), board.events(),
          {flash.begin(), flash.end()}, board.clock().now_ns()};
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

// With and without exact polls, on both engines, on an erased flash (every area written) and on the flash
// that run left (the code area erased and written again): a recognised poll's jump changes nothing that the
// board shows, and the board times agree within a poll's read.
TEST(ExactPolls, TheJumpsOfRecognisedPollsChangeNothingTheBoardShows) {
  RunSetup jumps = small_setup();
  RunSetup exact = small_setup();
  exact.settings.exact_polls = true;
  std::vector<uint8_t> image = build(jumps);
  sim::reset_program_state();
  const std::vector<uint8_t> erased, written = run_host(jumps, image, {}).flash;
  for (const std::vector<uint8_t>* flash : {&erased, &written}) {
    struct Labelled {
      const char* what;
      Result result;
    };
    std::vector<Labelled> runs;
    for (const RunSetup* s : {&jumps, &exact}) {
      const char* mode = s == &jumps ? "jumps" : "exact polls";
      sim::reset_program_state();
      runs.push_back({mode, run_host(*s, image, *flash)});
      runs.push_back({mode, run_arm(*s, image, *flash)});
    }
    const Result& base = runs[0].result;
    EXPECT_TRUE(sim::reached_code_ok(base.end.outcome)) << base.end.detail;
    for (size_t i = 1; i < runs.size(); ++i) {
      SCOPED_TRACE(fmt::format("{} engine, {}, {} flash", i % 2 ? "arm" : "host", runs[i].what,
                               flash == &erased ? "erased" : "written"));
      const Result& r = runs[i].result;
      EXPECT_EQ(sim::outcome_name(r.end.outcome), sim::outcome_name(base.end.outcome)) << r.end.detail;
      EXPECT_EQ(r.error_code, base.error_code);
      EXPECT_TRUE(testutil::same_bytes(base.port_c, r.port_c)) << "port C";
      EXPECT_TRUE(testutil::same_bytes(base.port_b, r.port_b)) << "port B";
      EXPECT_TRUE(same_events(r.events, base.events));
      EXPECT_TRUE(fixture::same_bytes(r.flash, base.flash)) << "flash";
      uint64_t apart = r.board_ns > base.board_ns ? r.board_ns - base.board_ns : base.board_ns - r.board_ns;
      EXPECT_LE(apart, sim::FlashTiming{}.bus_cycle_ns) << "board time " << r.board_ns << " ns";
    }
  }
}

// Broken drivers built from the program's own functions: on the host engine the poll routine is swapped as
// the first flash operation begins; on the arm engine the same change is made to the image's machine code.
// Each fails its dry run with the rule it breaks, on both engines.

uint32_t poll_reads_once(uint32_t, uint32_t addr, uint16_t) {
  flash_bus_read(addr);
  return 0;
}

uint32_t poll_gives_up_after_two_reads(uint32_t, uint32_t addr, uint16_t) {
  flash_bus_read(addr);
  flash_bus_read(addr);
  return 0;
}

uint32_t poll_beside_the_operation(uint32_t mode, uint32_t addr, uint16_t expected) {
  return poll_data(mode, addr - 2, expected);
}

// The image's bytes of a function of the program, found by (a part of) its symbol's name.
std::span<uint8_t> function_bytes(std::vector<uint8_t>& image, std::string_view name) {
  sim::ElfFile elf = sim::read_elf(image);
  for (const sim::ElfSymbol& sym : elf.symbols) {
    if (sym.name.find(name) == std::string::npos || sym.size == 0) continue;
    for (const sim::ElfSegment& seg : elf.segments)
      if (sym.value >= seg.vaddr && sym.value + sym.size <= seg.vaddr + seg.filesz)
        return std::span<uint8_t>(image).subspan(seg.offset + (sym.value - seg.vaddr), sym.size);
  }
  ADD_FAILURE() << "no function " << name << " in the image";
  return {};
}

void put_insns(std::span<uint8_t> at, std::initializer_list<uint32_t> insns) {
  size_t o = 0;
  for (uint32_t insn : insns)
    for (unsigned b = 0; b < 4; ++b) at[o++] = static_cast<uint8_t>(insn >> (8 * b));
}

// Every instruction `from` in the code becomes `to`; how many there were.
int replace_insn(std::span<uint8_t> code, uint32_t from, uint32_t to, int at_most = 1 << 30) {
  int replaced = 0;
  for (size_t o = 0; o + 4 <= code.size() && replaced < at_most; o += 4) {
    uint32_t insn = code[o] | code[o + 1] << 8 | code[o + 2] << 16 | static_cast<uint32_t>(code[o + 3]) << 24;
    if (insn != from) continue;
    put_insns(code.subspan(o), {to});
    ++replaced;
  }
  return replaced;
}

constexpr uint32_t ldrh_r3_r1 = 0xE1D130B0;        // ldrh r3,[r1]: the poll's read
constexpr uint32_t ldrh_r3_r1_less_2 = 0xE15130B2;  // ldrh r3,[r1,#-2]
constexpr uint32_t mov_r0_0 = 0xE3A00000, bx_lr = 0xE12FFF1E, nop = 0xE1A00000;
constexpr uint32_t beq_back_3 = 0x0AFFFFFC;         // console_putc's wait: beq to the status read

TEST(BrokenDrivers, FailTheirDryRunsWithTheRuleTheyBreakOnBothEngines) {
  struct Driver {
    const char* name;
    poll_fn host_poll;                                   // null: the console's byte instead
    std::function<void(std::vector<uint8_t>&)> patch;    // the same driver in the image's code
    std::optional<sim::ViolationKind> violation;         // the first rule broken; none: the run ends
    const char* detail;                                  // ... as a bus error saying this
  };
  const Driver drivers[] = {
      {"poll reads once", poll_reads_once,
       [](std::vector<uint8_t>& image) {
         put_insns(function_bytes(image, "poll_data"), {ldrh_r3_r1, mov_r0_0, bx_lr});
       },
       sim::ViolationKind::flash_busy, ""},
      {"poll capped at 2 reads", poll_gives_up_after_two_reads,
       [](std::vector<uint8_t>& image) {
         put_insns(function_bytes(image, "poll_data"), {ldrh_r3_r1, ldrh_r3_r1, mov_r0_0, bx_lr});
       },
       sim::ViolationKind::flash_busy, ""},
      {"poll beside the programmed word or erasing sector", poll_beside_the_operation,
       [](std::vector<uint8_t>& image) {
         EXPECT_EQ(replace_insn(function_bytes(image, "poll_data"), ldrh_r3_r1, ldrh_r3_r1_less_2), 8);
       },
       sim::ViolationKind::flash_status_address, ""},
      {"serial byte after one ignored status read", nullptr,
       [](std::vector<uint8_t>& image) {
         EXPECT_EQ(replace_insn(function_bytes(image, "console_putc"), beq_back_3, nop, 1), 1);
       },
       std::nullopt, "written while the transmitter was busy"},
  };
  RunSetup s = small_setup();
  s.settings.baud = 115200;  // a byte takes 87 us: the next one comes long before
  const std::vector<uint8_t> image = build(s);
  for (const Driver& d : drivers) {
    for (bool arm : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {} engine", d.name, arm ? "arm" : "host"));
      sim::reset_program_state();
      sim::Board board(s.settings);
      // A broken driver goes on breaking rules (a sector that never verifies is written again for ever):
      // the run ends at the next flash operation once the first rule is broken.
      board.flash().on_operation([&board, arm, poll = d.host_poll](const sim::FlashOperationStart&) {
        if (!board.run().violations().empty())
          board.run().end(sim::Outcome::timeout, "the test has seen a rule broken");
        else if (!arm && poll)
          poll_routine = poll;
      });
      sim::RunEnd end;
      if (arm) {
        std::vector<uint8_t> broken = image;
        d.patch(broken);
        sim::ArmStats stats;
        end = sim::run_arm(board, broken, image_addr, stats);
      } else if (d.host_poll) {
        board.load(image_addr, image);
        end = sim::run_program(board, image_addr);
      } else {
        // The console's write without its wait: one status read, ignored, then the byte; twice.
        end = sim::run_call(board, [] {
          for (char c : {'O', 'K'}) {
            board_read32(uart_c_status);
            board_write8(uart_c_data, static_cast<uint8_t>(c));
          }
          return 0u;
        });
      }
      if (d.violation) {
        ASSERT_FALSE(board.run().violations().empty()) << "outcome " << sim::outcome_name(end.outcome);
        EXPECT_EQ(sim::violation_kind_name(board.run().violations().entries()[0].kind),
                  sim::violation_kind_name(*d.violation))
            << sim::violation_text(board.run().violations().entries()[0]);
      } else {
        EXPECT_EQ(sim::outcome_name(end.outcome), "bus_error");
        EXPECT_THAT(end.detail, ::testing::HasSubstr(d.detail));
      }
    }
  }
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
