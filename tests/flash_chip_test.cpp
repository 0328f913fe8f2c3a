// The flash driver against the simulated chip: bus sequences, identification, geometry and poll outcomes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "flash/flash_chip.h"
#include "panel/error_report.h"
#include "sim/board/simulated_board.h"
#include "sim/nor/flash_fault_syntax.h"
#include "sim/engines/host_engine.h"
#include "tests/support/budget.h"

namespace {

std::string cycle_text(const sim::BusCycle& c) {
  return fmt::format("{} {:08x} {:04x}", c.write ? 'W' : 'R', c.addr, c.value);
}

std::vector<std::string> trace_text(const sim::FlashChip& chip) {
  std::vector<std::string> out;
  for (const sim::BusCycle& c : chip.bus_trace()) out.push_back(cycle_text(c));
  return out;
}

const std::vector<std::string> program_command = {"W 5000aaaa 00aa", "W 50005554 0055", "W 5000aaaa 00a0"};
const std::vector<std::string> erase_command = {"W 5000aaaa 00aa", "W 50005554 0055", "W 5000aaaa 0080",
                                                "W 5000aaaa 00aa", "W 50005554 0055"};

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

size_t reads_in(const sim::FlashChip& chip) {
  size_t n = 0;
  for (const sim::BusCycle& c : chip.bus_trace()) n += c.write ? 0 : 1;
  return n;
}

void put_word(sim::Board& board, uint32_t offset, uint16_t value) {
  board.flash().contents()[offset] = static_cast<uint8_t>(value);
  board.flash().contents()[offset + 1] = static_cast<uint8_t>(value >> 8);
}

class FlashDriver : public ::testing::Test {
 protected:
  void SetUp() override { sim::reset_program_state(); }

  // A board with the given chip settings, the chip identified and the command addresses set.
  // A set-up that fails ends the test there (an exception), before anything uses the board.
  sim::Board& ready_board(sim::FlashSettings flash = {}, double budget_s = fixture::fault_run_s) {
    sim::BoardSettings settings = fixture::budgeted(budget_s);
    settings.flash = std::move(flash);
    board_ = std::make_unique<sim::Board>(settings);
    sim::RunEnd end = sim::run_call(*board_, [] {
      flash_detect();
      flash_set_cmd_addrs();
      return error_code;
    });
    if (end.outcome != sim::Outcome::returned || end.value != 0)
      throw std::runtime_error(fmt::format("set-up: identifying the chip ended as {} {}, error code {}",
                                           sim::outcome_name(end.outcome), end.detail, end.value));
    board_->flash().trace_bus(true);
    return *board_;
  }

  std::unique_ptr<sim::Board> board_;
};

TEST_F(FlashDriver, DetectReadsDeviceThenMakerWord) {
  sim::Board board{fixture::budgeted(fixture::fault_run_s)};
  board.flash().trace_bus(true);
  sim::RunEnd end = sim::run_call(board, [] {
    flash_detect();
    return error_code;
  });
  ASSERT_EQ(end.outcome, sim::Outcome::returned);
  std::vector<std::string> autoselect = {"W 5000aaaa 00aa", "W 50005554 0055", "W 5000aaaa 0090"};
  std::vector<std::string> expected = autoselect + std::vector<std::string>{"R 50000002 225f", "W 50000000 00f0"} +
                                      autoselect + std::vector<std::string>{"R 50000000 0001", "W 50000000 00f0"};
  EXPECT_EQ(trace_text(board.flash()), expected);
  EXPECT_EQ(flash_device_id, 0x5Fu);
  EXPECT_EQ(flash_maker_id, 0x01u);
}

TEST_F(FlashDriver, OnlyTheLowByteOfTheDeviceWordSelectsTheChip) {
  struct Case {
    uint16_t device;
    uint16_t maker;
    uint32_t code;
  };
  const Case cases[] = {
      {0x225F, 0x0001, 0}, {0x005F, 0x00C2, 0}, {0xFF5F, 0xFFFF, 0},
      {0x2249, 0x0001, 12}, {0x0000, 0x0001, 12}, {0x5F00, 0x005F, 12},
  };
  for (const Case& c : cases) {
    sim::reset_program_state();
    sim::BoardSettings settings = fixture::budgeted(fixture::fault_run_s);
    settings.flash.device_id = c.device;
    settings.flash.maker_id = c.maker;
    sim::Board board(settings);
    sim::RunEnd end = sim::run_call(board, [] {
      flash_detect();
      return error_code;
    });
    SCOPED_TRACE(fmt::format("device word 0x{:04x}", c.device));
    ASSERT_EQ(end.outcome, sim::Outcome::returned);
    EXPECT_EQ(end.value, c.code);
    bool known = c.code == 0;
    EXPECT_EQ(current_flash, &flash_types[known ? 0 : 1]);
    EXPECT_EQ(poll_routine, known ? &poll_data : nullptr);
  }
  EXPECT_EQ(flash_types[0].sector_count, 71);
  EXPECT_EQ(flash_types[0].size_kib, 4096u);
}

TEST_F(FlashDriver, SectorGeometryMatchesTheChip) {
  ready_board();
  for (int32_t k = 0; k < current_flash->sector_count; ++k) {
    SCOPED_TRACE(fmt::format("sector {}", k));
    EXPECT_EQ(sector_start(k), sim::flash_sector_start(k));
    EXPECT_EQ(sector_end(k), sim::flash_sector_end(k));
  }
  EXPECT_EQ(sector_start(7), 0xE000u);
  EXPECT_EQ(sector_end(7), 0x10000u);
  EXPECT_EQ(sector_start(8), 0x10000u);
  EXPECT_EQ(sector_end(8), 0x20000u);
  EXPECT_EQ(sector_start(9), 0x20000u);
  EXPECT_EQ(sector_start(70), 0x3F0000u);
  EXPECT_EQ(sector_end(70), 0x400000u);
}

TEST_F(FlashDriver, WordProgramSequence) {
  sim::Board& board = ready_board();
  sim::RunEnd end = sim::run_call(board, [] { return flash_write_word(0x50020004, 0x1234); });
  ASSERT_EQ(end.outcome, sim::Outcome::returned);
  EXPECT_EQ(end.value, 0u);
  // The first three poll reads see the busy status (DQ7 = complement of bit 7 of 0x1234, DQ6 toggling); the
  // third is a recognised poll and the clock goes on to the program's end. The fourth catches the chip's
  // switch to data (DQ7 as in 0x1234, DQ6 still toggling), and only the fifth reads the data.
  std::vector<std::string> expected =
      program_command + std::vector<std::string>{"W 50020004 1234", "R 50020004 0080", "R 50020004 00c0",
                                                 "R 50020004 0080", "R 50020004 0040", "R 50020004 1234"};
  EXPECT_EQ(trace_text(board.flash()), expected);
  EXPECT_EQ(board.flash().word_at(0x20004), 0x1234);
}

// A run of words: little-endian from the bytes, error_code equal to the last word's result (a pending code is
// cleared by the first word that programs), and the run stops at the first word that fails.
TEST_F(FlashDriver, WordRunProgramsUpToTheFirstFailure) {
  struct Case {
    const char* fault;  // empty: none
    uint32_t code;
    uint32_t programs;  // word programs the chip saw
  };
  const Case cases[] = {{"", 0, 4}, {"program-bad:0x20004", 19, 3}, {"program-hang:0x20000", 21, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    sim::reset_program_state();
    sim::FlashSettings flash;
    if (*c.fault) flash.faults.push_back(sim::parse_flash_fault(c.fault));
    sim::Board& board = ready_board(flash);
    sim::RunEnd end = sim::run_call(board, [] {
      static const uint8_t bytes[] = {0x34, 0x12, 0x78, 0x56, 0xBC, 0x9A, 0xF0, 0xDE};
      error_code = 7;
      uint32_t result = flash_write_words(flash_base + 0x20000, bytes, sizeof bytes);
      return result == error_code ? result : 0xBADu;
    });
    ASSERT_EQ(end.outcome, sim::Outcome::returned);
    EXPECT_EQ(end.value, c.code);
    EXPECT_EQ(board.flash().counters().word_programs, c.programs);
    const uint16_t words[] = {0x1234, 0x5678, 0x9ABC, 0xDEF0};
    uint32_t written = c.code == 0 ? c.programs : c.programs - 1;  // the failed word's contents are the fault's
    for (uint32_t k = 0; k < written; ++k) EXPECT_EQ(board.flash().word_at(0x20000 + 2 * k), words[k]) << k;
    for (uint32_t k = c.programs; k < 4; ++k) EXPECT_EQ(board.flash().word_at(0x20000 + 2 * k), 0xFFFF) << k;
  }
}

TEST_F(FlashDriver, ProgrammingFfffStillWritesAndPolls) {
  sim::Board& board = ready_board();
  sim::RunEnd end = sim::run_call(board, [] { return flash_write_word(0x50000000, 0xFFFF); });
  EXPECT_EQ(end.value, 0u);
  EXPECT_EQ(board.flash().counters().word_programs, 1u);
  std::vector<std::string> trace = trace_text(board.flash());
  ASSERT_GE(trace.size(), 6u);
  std::vector<std::string> expected = program_command + std::vector<std::string>{"W 50000000 ffff"};
  EXPECT_EQ(std::vector<std::string>(trace.begin(), trace.begin() + 4), expected);
}

TEST_F(FlashDriver, SectorEraseSequence) {
  sim::Board& board = ready_board();
  put_word(board, 0x20000, 0x0000);
  put_word(board, 0x2FFFE, 0x1234);
  sim::RunEnd end = sim::run_call(board, [] {
    flash_erase_sector(9);
    return error_code;
  });
  ASSERT_EQ(end.outcome, sim::Outcome::returned);
  EXPECT_EQ(end.value, 0u);
  std::vector<std::string> expected =
      std::vector<std::string>{"R 50020000 0000"} + erase_command +
      // DQ3 reads 0 in the erase's 50 us time-out window, and is set from then on.
      std::vector<std::string>{"W 50020000 0030", "R 50020000 0000", "R 50020000 0040", "R 50020000 0000",
                               "R 50020000 00c8", "R 50020000 ffff"};
  EXPECT_EQ(trace_text(board.flash()), expected);
  EXPECT_EQ(board.flash().word_at(0x2FFFE), 0xFFFF);
  EXPECT_EQ(board.flash().counters().erase_cycles[9], 1u);
}

TEST_F(FlashDriver, BlankCheckSkipsOnlyFullyErasedSectors) {
  {
    sim::Board& board = ready_board();
    sim::RunEnd end = sim::run_call(board, [] {
      flash_erase_sector(3);
      return error_code;
    });
    EXPECT_EQ(end.value, 0u);
    std::vector<std::string> trace = trace_text(board.flash());
    std::vector<std::string> expected;
    for (uint32_t o = 0x6000; o < 0x8000; o += 2) expected.push_back(cycle_text({false, 0x50000000 + o, 0xFFFF}));
    expected.insert(expected.end(), 2, "R 50006000 ffff");
    EXPECT_EQ(trace, expected);
    EXPECT_EQ(board.flash().counters().erase_commands, 0u);
  }
  {
    sim::reset_program_state();
    sim::Board& board = ready_board();
    put_word(board, 0x7FFE, 0xFFFE);
    sim::RunEnd end = sim::run_call(board, [] {
      flash_erase_sector(3);
      return error_code;
    });
    EXPECT_EQ(end.value, 0u);
    std::vector<std::string> trace = trace_text(board.flash());
    ASSERT_EQ(trace.size(), 4096u + 6 + 5);
    EXPECT_EQ(trace[4095], "R 50007ffe fffe");
    std::vector<std::string> command = erase_command + std::vector<std::string>{"W 50006000 0030"};
    EXPECT_EQ(std::vector<std::string>(trace.begin() + 4096, trace.begin() + 4102), command);
    EXPECT_EQ(board.flash().word_at(0x7FFE), 0xFFFF);
  }
}

TEST_F(FlashDriver, PollModesOnEitherSideOfTheKnownOnes) {
  // An idle chip whose word reads 0x0080: DQ7 set, so each poll ends after its second read, with the reset.
  struct Case {
    uint32_t mode;
    uint32_t result;
    std::vector<std::string> trace;
  };
  const std::vector<std::string> two_reads_and_reset = {"R 50020000 0080", "R 50020000 0080", "W 50000000 00f0"};
  const Case cases[] = {
      {0, 19, two_reads_and_reset},  // program: DQ7 matches the data's, the word does not
      {1, 22, two_reads_and_reset},  // taken as an erase
      {2, 22, two_reads_and_reset},  // erase: done, the word is not erased
      {3, 0, {}},                    // any other mode: no read at all
      {0xFFFFFFFF, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("mode {}", c.mode));
    sim::Board& board = ready_board();
    put_word(board, 0x20000, 0x0080);
    uint32_t mode = c.mode;
    sim::RunEnd end = sim::run_call(board, [mode] { return poll_data(mode, 0x50020000, 0xFFFF); });
    ASSERT_EQ(end.outcome, sim::Outcome::returned) << end.detail;
    EXPECT_EQ(end.value, c.result);
    EXPECT_EQ(trace_text(board.flash()), c.trace);
  }
}

TEST_F(FlashDriver, BadSectorIndexTouchesNothing) {
  for (int32_t index : {-1, 71}) {
    sim::Board& board = ready_board();
    sim::RunEnd end = sim::run_call(board, [index] {
      flash_erase_sector(index);
      return error_code;
    });
    EXPECT_EQ(end.value, 26u) << "index " << index;
    EXPECT_TRUE(board.flash().bus_trace().empty()) << "index " << index;
  }
}

// Every poll outcome, each produced by the chip's own behaviour or by an injected fault.
TEST_F(FlashDriver, PollOutcomesFromChipFaults) {
  struct Case {
    const char* fault;  // empty: none
    bool erase;         // sector 9, else a program of 0x1234 at offset 0x20004
    uint16_t old_word;  // at the programmed word, or the sector's first word
    uint32_t code;
  };
  const Case cases[] = {
      {"", false, 0xFFFF, 0},
      {"program-late:0x20004", false, 0xFFFF, 0},
      {"program-bad:0x20004", false, 0xFFFF, 19},
      {"program-bad-late:0x20004", false, 0xFFFF, 20},
      {"program-hang:0x20004", false, 0xFFFF, 21},
      {"", false, 0x0000, 21},  // would need 0 bits back to 1
      {"stuck:0x50020004:2", false, 0xFFFF, 21},
      {"", true, 0x0000, 0},
      {"erase-late:9", true, 0x0000, 0},
      {"erase-bad:9", true, 0x0000, 22},
      {"erase-bad-late:9", true, 0x0000, 23},
      {"erase-hang:9", true, 0x0000, 24},
      {"stuck:0x28000:15", true, 0x0000, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("fault '{}', {}", c.fault, c.erase ? "erase" : "program"));
    sim::reset_program_state();
    sim::FlashSettings flash;
    if (*c.fault) flash.faults.push_back(sim::parse_flash_fault(c.fault));
    sim::Board& board = ready_board(flash);
    put_word(board, c.erase ? 0x20000 : 0x20004, c.old_word);
    sim::RunEnd end = sim::run_call(board, [erase = c.erase] {
      if (erase)
        flash_erase_sector(9);
      else
        flash_write_word(0x50020004, 0x1234);
      return error_code;
    });
    ASSERT_EQ(end.outcome, sim::Outcome::returned);
    EXPECT_EQ(end.value, c.code);
    const std::vector<sim::BusCycle>& trace = board.flash().bus_trace();
    bool reset_last = !trace.empty() && trace.back() == sim::BusCycle{true, 0x50000000, 0x00F0};
    EXPECT_EQ(reset_last, c.code != 0) << "last cycle " << (trace.empty() ? "none" : cycle_text(trace.back()));
    EXPECT_FALSE(board.flash().busy());
    EXPECT_LE(reads_in(board.flash()), (c.erase ? 1u : 0u) + 2u * sim::poll_reads_to_jump);
  }
}

TEST_F(FlashDriver, ErasesCostAFewReadsWhateverTheirBoardTime) {
  sim::Board& board = ready_board({}, fixture::update_run_s);  // 62 whole sector erases
  for (int32_t k = 9; k < 71; ++k) put_word(board, sim::flash_sector_start(k), 0x0000);
  sim::RunEnd end = sim::run_call(board, [] {
    for (int32_t k = 70; k >= 9; --k) {
      flash_erase_sector(k);
      if (error_code != 0) return error_code;
    }
    return 0u;
  });
  ASSERT_EQ(end.outcome, sim::Outcome::returned);
  EXPECT_EQ(end.value, 0u);
  const sim::FlashCounters& counters = board.flash().counters();
  EXPECT_EQ(counters.erase_commands, 62u);
  // The blank check stops at once, then three busy status reads (the third of which jumps) and two data reads.
  EXPECT_EQ(reads_in(board.flash()), 62u * 6);
  // Each erase programs its sector's 32768 words to 0 before its erase time.
  const uint64_t erase_ns = 32768 * sim::FlashTiming{}.word_program_ns + sim::FlashTiming{}.sector_erase_ns;
  EXPECT_GE(board.clock().now_ns(), 62 * erase_ns);
  EXPECT_EQ(counters.busy_ns, 62 * erase_ns);
}

// A variant of the program's poll that trusts the read on which DQ7 shows completion, built from its own bus
// primitives: it takes status for data on every word, where the program's poll reads again.
uint32_t trusting_write_word(uint32_t addr, uint16_t value) {
  flash_bus_write(unlock_addr1, 0x00AA);
  flash_bus_write(unlock_addr2, 0x0055);
  flash_bus_write(command_addr, 0x00A0);
  flash_bus_write(addr, value);
  for (;;) {
    uint16_t w = flash_bus_read(addr);
    if ((w & 0x80) == (value & 0x80)) return w == value ? 0 : 19;
  }
}

TEST_F(FlashDriver, APollThatTrustsOneReadFailsEveryTime) {
  sim::Board& board = ready_board();
  sim::RunEnd end = sim::run_call(board, [] {
    uint32_t failures = 0;
    for (uint32_t o = 0; o < 0x100; o += 2)
      failures += trusting_write_word(flash_base + 0x20000 + o, static_cast<uint16_t>(0x1200 + o)) != 0;
    return failures;
  });
  EXPECT_EQ(end.value, 0x80u) << "words whose first read after DQ7 flipped was taken as data";
  sim::reset_program_state();
  sim::Board& again = ready_board();
  end = sim::run_call(again, [] {
    uint32_t failures = 0;
    for (uint32_t o = 0; o < 0x100; o += 2)
      failures += flash_write_word(flash_base + 0x20000 + o, static_cast<uint16_t>(0x1200 + o)) != 0;
    return failures;
  });
  EXPECT_EQ(end.value, 0u) << "the program's own poll";
}

TEST_F(FlashDriver, PowerCutDuringAWriteIsDeterministic) {
  auto cut_run = [this](uint64_t seed) {
    sim::FlashSettings flash;
    flash.seed = seed;
    flash.faults.push_back(sim::parse_flash_fault("cut-program:40"));
    sim::reset_program_state();
    sim::Board& board = ready_board(flash);
    sim::RunEnd end = sim::run_call(board, [] {
      for (uint32_t o = 0; o < 0x2000; o += 2) flash_write_word(flash_base + 0x20000 + o, 0x0000);
      return 0u;
    });
    EXPECT_EQ(end.outcome, sim::Outcome::power_cut);
    EXPECT_NE(end.detail.find("word program 40 at 0x5002004e"), std::string::npos) << end.detail;
    return std::vector<uint8_t>(board.flash().contents().begin(), board.flash().contents().end());
  };
  std::vector<uint8_t> first = cut_run(7);
  EXPECT_EQ(first, cut_run(7));
  for (uint32_t o = 0x20000; o < 0x2004E; ++o) ASSERT_EQ(first[o], 0x00) << "offset " << o;
  for (uint32_t o = 0x20050; o < 0x22000; ++o) ASSERT_EQ(first[o], 0xFF) << "offset " << o;
}

}  // namespace
