// The simulated flash chip's own rules: bus checks, command sequences, status bits, timing, faults, persistence.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/address_map.h"
#include "host/numbers.h"
#include "sim/nor/flash_fault_syntax.h"
#include "sim/nor/nor_flash.h"
#include "tools/layout/flash_layout.h"

namespace {

constexpr uint32_t w5555 = 0x5555;
constexpr uint32_t w2aaa = 0x2AAA;

// The chip on its own clock, driven cycle by cycle as the program would.
struct Chip {
  explicit Chip(sim::FlashSettings settings = {}) : chip(clock, run, std::move(settings)) {}

  uint16_t read(uint32_t offset) { return static_cast<uint16_t>(chip.read(flash_base + offset, 2)); }
  void write(uint32_t offset, uint16_t value) { chip.write(flash_base + offset, 2, value); }
  void cmd(uint32_t word, uint16_t value) { write(2 * word, value); }
  void unlock() {
    cmd(w5555, 0xAA);
    cmd(w2aaa, 0x55);
  }
  void program(uint32_t offset, uint16_t value) {
    unlock();
    cmd(w5555, 0xA0);
    write(offset, value);
    status_at = offset;
  }
  void erase(int sector) {
    unlock();
    cmd(w5555, 0x80);
    unlock();
    write(sim::flash_sector_start(sector), 0x30);
    status_at = sim::flash_sector_start(sector);
  }
  // Two reads of a word, then the third in a row: a poll loop that the clock recognises, whose third read
  // moves the clock to the chip's next event.
  void poll(uint32_t offset) {
    for (uint64_t k = 0; k < sim::poll_reads_to_jump; ++k) read(offset);
  }
  // Reads the word of the last program, or the first of the last erase's sector, until the chip has finished
  // its operation; how many reads that took.
  int wait() {
    int reads = 0;
    while (chip.busy() && reads < 10) {
      read(status_at);
      ++reads;
    }
    return reads;
  }

  sim::Clock clock;
  sim::RunControl run;
  sim::FlashChip chip;
  uint32_t status_at = 0;  // where the last operation gives its status
};

sim::FlashSettings with_fault(const char* text, uint64_t seed = 1) {
  sim::FlashSettings settings;
  settings.faults.push_back(sim::parse_flash_fault(text));
  settings.seed = seed;
  return settings;
}

TEST(SimFlash, OnlyEvenSixteenBitAccessesAreLegal) {
  struct Case {
    bool write;
    uint32_t addr;
    unsigned width;
    const char* text;
  };
  const Case cases[] = {
      {false, 0x50000001, 2, "16-bit read at 0x50000001"},
      {false, 0x50000000, 1, "8-bit read at 0x50000000"},
      {false, 0x50000004, 4, "32-bit read at 0x50000004"},
      {true, 0x5000AAAB, 2, "16-bit write at 0x5000aaab"},
      {true, 0x50000000, 1, "8-bit write at 0x50000000"},
  };
  for (const Case& c : cases) {
    Chip t;
    if (c.write)
      t.chip.write(c.addr, c.width, 0xAA);
    else
      t.chip.read(c.addr, c.width);
    ASSERT_TRUE(t.run.ended()) << c.text;
    EXPECT_EQ(t.run.result()->outcome, sim::Outcome::bus_error) << c.text;
    EXPECT_NE(t.run.result()->detail.find(c.text), std::string::npos) << t.run.result()->detail;
  }
}

TEST(SimFlash, AutoselectShowsIdsUntilReset) {
  sim::FlashSettings settings;
  settings.maker_id = 0x00C2;
  settings.device_id = 0x2249;
  Chip t(settings);
  t.chip.contents()[0] = 0x12;
  t.unlock();
  t.cmd(w5555, 0x90);
  EXPECT_EQ(t.read(0), 0x00C2);
  EXPECT_EQ(t.read(2), 0x2249);
  EXPECT_EQ(t.read(2), 0x2249);
  t.write(0, 0xF0);
  EXPECT_EQ(t.read(0), 0xFF12);
  EXPECT_EQ(t.read(2), 0xFFFF);
  EXPECT_EQ(t.clock.now_ns(), 9 * 90u);
}

TEST(SimFlash, BrokenSequencesReturnToReadArray) {
  // Each sequence is cut short or disturbed before its last cycle; the program cycle after it must not program.
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, uint16_t>> cycles;  // word, value
  };
  const Case cases[] = {
      {"no unlock", {{w5555, 0xA0}}},
      {"second unlock at the wrong word", {{w5555, 0xAA}, {w5555, 0x55}, {w5555, 0xA0}}},
      {"wrong second unlock value", {{w5555, 0xAA}, {w2aaa, 0x54}, {w5555, 0xA0}}},
      {"command at the wrong word", {{w5555, 0xAA}, {w2aaa, 0x55}, {0x5554, 0xA0}}},
      {"reset in the sequence", {{w5555, 0xAA}, {w2aaa, 0x55}, {0, 0xF0}, {w5555, 0xA0}}},
      {"autoselect left by a stray cycle", {{w5555, 0xAA}, {w2aaa, 0x55}, {w5555, 0x90}, {0x10, 0x00}, {w5555, 0xA0}}},
      {"a program started in autoselect mode without a reset",
       {{w5555, 0xAA}, {w2aaa, 0x55}, {w5555, 0x90}, {w5555, 0xAA}, {w2aaa, 0x55}, {w5555, 0xA0}}},
      {"second unlock at word 0x2aab: bit 0 is decoded", {{w5555, 0xAA}, {0x2AAB, 0x55}, {w5555, 0xA0}}},
  };
  for (const Case& c : cases) {
    Chip t;
    for (auto [word, value] : c.cycles) t.cmd(word, value);
    t.write(0x100, 0x0000);
    EXPECT_FALSE(t.chip.busy()) << c.name;
    // The cycle that broke the sequence is a violation of the run; the stray data write is another.
    size_t broken = t.run.violations().size();
    ASSERT_GE(broken, 2u) << c.name;
    EXPECT_EQ(t.run.violations().entries()[0].kind, sim::ViolationKind::flash_sequence) << c.name;
    EXPECT_EQ(t.run.violations().entries().back().address, flash_base + 0x100) << c.name;
    EXPECT_EQ(t.read(0x100), 0xFFFF) << c.name;
    EXPECT_EQ(t.read(0), 0xFFFF) << c.name << ": still in autoselect";
    // A full sequence still works afterwards.
    t.program(0x100, 0x1234);
    t.wait();
    EXPECT_EQ(t.read(0x100), 0x1234) << c.name;
    EXPECT_EQ(t.run.violations().size(), broken) << c.name << ": a whole sequence is no violation";
  }
  Chip erase;
  erase.chip.contents()[0x2000] = 0;
  erase.unlock();
  erase.cmd(w5555, 0x80);
  erase.cmd(w5555, 0xAA);
  erase.cmd(w5555, 0x55);  // wrong word for the second unlock of the erase
  erase.write(0x2000, 0x30);
  EXPECT_FALSE(erase.chip.busy());
  EXPECT_EQ(erase.chip.counters().erase_commands, 0u);
}

// Unlock and command cycles decode the word address bits A10-A0; the bits above are don't-care.
TEST(SimFlash, CommandCyclesDecodeTheLowElevenWordAddressBits) {
  struct Case {
    uint32_t unlock1, unlock2, command;
  };
  const Case cases[] = {
      {0x5555, 0x2AAA, 0x5555},    // the addresses the program uses
      {0x555, 0x2AA, 0x555},       // the x16 addresses of the datasheets
      {0xFD55, 0x1AAA, 0x7D55},    // any upper bits
  };
  for (const Case& c : cases) {
    Chip t;
    t.cmd(c.unlock1, 0xAA);
    t.cmd(c.unlock2, 0x55);
    t.cmd(c.command, 0xA0);
    t.write(0x100, 0x1234);
    EXPECT_TRUE(t.chip.busy()) << fmt::format("0x{:x}/0x{:x}/0x{:x}", c.unlock1, c.unlock2, c.command);
    EXPECT_TRUE(t.run.violations().empty());
  }
}

TEST(SimFlash, ProgramShowsStatusThenOneSwitchingReadThenData) {
  Chip t;
  t.program(0x40, 0x00F0);  // a data word equal to the reset command is still data
  uint64_t started = t.clock.now_ns();
  ASSERT_TRUE(t.chip.busy());
  // DQ7 = complement of bit 7 of 0x00F0, DQ6 toggles from low, DQ5 clear. Two reads are two bus cycles.
  EXPECT_EQ(t.read(0x40), 0x0000);
  EXPECT_EQ(t.read(0x40), 0x0040);
  EXPECT_EQ(t.clock.now_ns(), started + 180);
  // The third read in a row is a poll: it still shows status, and the clock goes on to the poll's last
  // read before the program's end, so that its next read is the first after it.
  EXPECT_EQ(t.read(0x40), 0x0000);
  EXPECT_EQ(t.clock.now_ns(), started + 7'000 / 90 * 90);
  // The read on which DQ7 flips still shows status in the other bits: a driver that trusted it would
  // find 0x00c0 where it programmed 0x00f0, on every run.
  EXPECT_EQ(t.read(0x40), 0x00C0);
  EXPECT_EQ(t.read(0x40), 0x00F0);
  EXPECT_EQ(t.chip.counters().busy_ns, 7'000u);
  EXPECT_EQ(t.chip.counters().word_programs, 1u);
  EXPECT_EQ(t.chip.counters().programs[0], 1u);
}

TEST(SimFlash, ProgrammingOnlyClearsBits) {
  Chip t;
  t.program(0x80, 0xFF0F);
  t.wait();
  t.program(0x80, 0xF00F);  // clears more bits: completes
  EXPECT_EQ(t.wait(), 4);  // three status reads, the third of which jumps to the end, then the switching read
  EXPECT_EQ(t.read(0x80), 0xF00F);

  t.program(0x80, 0x0FF0);  // needs bits 4-7 back at 1: the chip runs into its time limit
  t.write(0, 0xF0);         // reset is ignored while the operation is within its time
  ASSERT_TRUE(t.chip.busy());
  uint64_t started = t.clock.now_ns() - 90;  // the program began before the reset's cycle
  uint16_t first = t.read(0x80);
  t.read(0x80);
  t.read(0x80);  // the poll's third read: on to the time limit
  uint16_t second = t.read(0x80);
  // DQ7 keeps the complement of bit 7 of 0x0FF0; DQ5 sets once the time limit has passed.
  EXPECT_EQ(first & 0xA0, 0x00) << fmt::format("first status 0x{:04x}", first);
  EXPECT_EQ(second & 0xA0, 0x20) << fmt::format("second status 0x{:04x}", second);
  EXPECT_NE(first & 0x40, second & 0x40);                                         // DQ6 toggles
  EXPECT_EQ(t.clock.now_ns(), started + (200'000 + 89) / 90 * 90);  // the first read cycle past the time limit
  EXPECT_TRUE(t.chip.busy());
  t.write(0, 0xF0);
  EXPECT_FALSE(t.chip.busy());
  EXPECT_EQ(t.read(0x80), 0x0000);  // the bits that could be cleared were
}

TEST(SimFlash, EraseSetsTheWholeSectorAndNothingElse) {
  Chip t;
  for (uint32_t o : {0x1FFFEu, 0x20000u, 0x2FFFEu, 0x30000u}) t.chip.contents()[o] = 0x00;
  t.erase(9);
  ASSERT_TRUE(t.chip.busy());
  uint64_t started = t.clock.now_ns();
  EXPECT_EQ(t.read(0x2FFFE) & 0x88, 0x00);  // DQ7 reads 0 during an erase; DQ3 is 0 in the 50 us window
  t.clock.advance(50'000);
  EXPECT_EQ(t.read(0x2FFFE) & 0x88, 0x08);  // ... and set once the window has passed
  t.poll(0x20000);
  EXPECT_EQ(t.read(0x20000), 0x00C8);       // DQ7 shows the end, the other bits are still status
  EXPECT_EQ(t.read(0x20000), 0xFFFF);
  EXPECT_EQ(t.read(0x2FFFE), 0xFFFF);
  EXPECT_EQ(t.read(0x1FFFE), 0xFF00);
  EXPECT_EQ(t.read(0x30000), 0xFF00);
  // The erase first programs the sector's 32768 words to 0, then takes its erase time.
  EXPECT_EQ(t.chip.counters().busy_ns, 32768u * 7'000 + 700'000'000);
  EXPECT_GE(t.clock.now_ns(), started + 32768u * 7'000 + 700'000'000);
  EXPECT_EQ(t.chip.counters().erase_cycles[9], 1u);
  EXPECT_EQ(t.chip.counters().erase_commands, 1u);
}

// Status is valid only at the word being programmed or inside the sector being erased: a read elsewhere
// while the chip is busy breaks the rule, once per operation.
TEST(SimFlash, StatusReadOutsideTheOperationIsAViolation) {
  struct Case {
    const char* what;
    bool erase;
    std::vector<uint32_t> reads;  // byte offsets read while busy
    size_t violations;
  };
  const Case cases[] = {
      {"program, the programmed word", false, {0x80, 0x80}, 0},
      {"program, the next word", false, {0x82, 0x82, 0x80}, 1},
      {"erase of sector 9, its first and last words", true, {0x20000, 0x2FFFE}, 0},
      {"erase of sector 9, the last word of sector 8", true, {0x1FFFE, 0x1FFFE}, 1},
      {"erase of sector 9, the first word of sector 10", true, {0x30000}, 1},
  };
  for (const Case& c : cases) {
    Chip t;
    t.chip.contents()[0x20000] = 0;
    if (c.erase)
      t.erase(9);
    else
      t.program(0x80, 0x1234);
    for (uint32_t offset : c.reads) t.read(offset);
    ASSERT_EQ(t.run.violations().size(), c.violations) << c.what;
    if (c.violations != 0) {
      EXPECT_EQ(t.run.violations().entries()[0].kind, sim::ViolationKind::flash_status_address) << c.what;
      EXPECT_EQ(t.run.violations().entries()[0].address, flash_base + c.reads[0]) << c.what;
    }
  }
}

TEST(SimFlash, SectorOfAddressTheEraseIsGivenDecides) {
  Chip t;
  t.chip.contents()[0xE000] = 0;
  t.chip.contents()[0x10000] = 0;
  t.unlock();
  t.cmd(w5555, 0x80);
  t.unlock();
  t.write(0xF00A, 0x30);  // inside sector 7
  t.wait();
  EXPECT_EQ(t.read(0xE000), 0xFFFF);
  EXPECT_EQ(t.read(0x10000), 0xFF00);
  EXPECT_EQ(t.chip.counters().erase_cycles[7], 1u);
}

TEST(SimFlash, WeakSectorFailsItsFirstWritesThenHolds) {
  Chip t(with_fault("weak:9:2"));
  auto write_three = [&] {
    for (uint32_t o : {0x20000u, 0x20002u, 0x20004u}) {
      t.program(o, 0x1200);
      t.wait();
    }
  };
  for (int attempt = 1; attempt <= 3; ++attempt) {
    write_three();
    uint16_t first = t.read(0x20000);
    EXPECT_EQ(first, attempt <= 2 ? 0x1201 : 0x1200) << "write " << attempt;
    EXPECT_EQ(t.read(0x20002), 0x1200) << "write " << attempt;
    t.erase(9);
    t.wait();
  }
}

TEST(SimFlash, StuckBitReadsZeroAndBlocksErase) {
  Chip t(with_fault("stuck:0x20010:3"));
  EXPECT_EQ(t.read(0x20010), 0xFFF7);
  t.program(0x20010, 0x0000);  // only clears: completes
  t.wait();
  EXPECT_EQ(t.read(0x20010), 0x0000);
  t.erase(9);
  t.poll(0x20000);
  EXPECT_EQ(t.read(0x20000) & 0xA0, 0x20);  // DQ5 set, DQ7 still 0
  t.write(0, 0xF0);
  EXPECT_FALSE(t.chip.busy());
  EXPECT_EQ(t.read(0x20010), 0xFFF7);  // everything else erased
  EXPECT_EQ(t.read(0x20012), 0xFFFF);
}

TEST(SimFlash, PowerCutKeepsAPlausibleDeterministicState) {
  auto cut_program = [](uint64_t seed) {
    Chip t(with_fault("cut-program:1", seed));
    t.chip.contents()[0x100] = 0xF0;
    t.chip.contents()[0x101] = 0xFF;
    t.program(0x100, 0x0000);
    EXPECT_EQ(t.run.result()->outcome, sim::Outcome::power_cut);
    t.write(0x100, 0xF0);  // the chip has no power any more
    return t.chip.word_at(0x100);
  };
  struct ErasedSector {
    std::vector<uint16_t> words;
    sim::FlashCut cut;
  };
  auto cut_erase = [](uint64_t seed) {
    Chip t(with_fault("cut-erase:1", seed));
    std::fill(t.chip.contents().begin() + 0x20000, t.chip.contents().begin() + 0x30000, 0x5A);
    t.erase(9);
    EXPECT_EQ(t.run.result()->outcome, sim::Outcome::power_cut);
    std::vector<uint16_t> words;
    for (uint32_t o = 0x20000; o < 0x30000; o += 2) words.push_back(t.chip.word_at(o));
    EXPECT_TRUE(t.chip.cut().has_value());
    return ErasedSector{words, t.chip.cut().value_or(sim::FlashCut{})};
  };
  std::vector<uint16_t> programs;
  int zeroed_prefixes = 0, partly_erased = 0;
  for (uint64_t seed = 1; seed <= 16; ++seed) {
    uint16_t word = cut_program(seed);
    EXPECT_EQ(word, cut_program(seed)) << "seed " << seed;
    EXPECT_EQ(word & 0x000F, 0) << fmt::format("seed {}: 0x{:04x} set a cleared bit", seed, word);
    programs.push_back(word);

    ErasedSector erase = cut_erase(seed);
    EXPECT_EQ(erase.words, cut_erase(seed).words) << "seed " << seed;
    const std::vector<uint16_t>& w = erase.words;
    if (erase.cut.phase == sim::FlashCut::Phase::erase_preprogram) {
      // Pre-programming: words at 0 up to where it got, the old data after that.
      ++zeroed_prefixes;
      size_t zeroed = erase.cut.words_zeroed;
      ASSERT_LT(zeroed, w.size()) << "seed " << seed;
      EXPECT_EQ(std::count(w.begin(), w.begin() + static_cast<long>(zeroed), 0x0000), static_cast<long>(zeroed))
          << "seed " << seed;
      EXPECT_EQ(std::count(w.begin() + static_cast<long>(zeroed), w.end(), 0x5A5A),
                static_cast<long>(w.size() - zeroed))
          << "seed " << seed;
    } else {
      // Erasing: every word partly erased, bits of the same word in both states.
      ASSERT_EQ(erase.cut.phase, sim::FlashCut::Phase::erase_erasing) << "seed " << seed;
      ++partly_erased;
      long mixed = std::count_if(w.begin(), w.end(), [](uint16_t v) { return v != 0x0000 && v != 0xFFFF; });
      EXPECT_GT(mixed, static_cast<long>(w.size()) * 99 / 100) << "seed " << seed;
    }
  }
  EXPECT_GT(zeroed_prefixes, 0) << "no seed cut the pre-programming";
  EXPECT_GT(partly_erased, 0) << "no seed cut the erase itself";
  EXPECT_NE(std::count(programs.begin(), programs.end(), programs.front()), 16) << "the seed changes nothing";
}

TEST(SimFlash, WritesWhileBusyAreViolationsAndIgnored) {
  Chip t;
  t.program(0x40, 0x1200);
  t.write(0x40, 0x0000);  // a second data word: the chip is still programming
  t.write(0, 0xF0);       // a reset before the time limit
  ASSERT_EQ(t.run.violations().size(), 2u);
  for (const sim::Violation& v : t.run.violations().entries()) {
    EXPECT_EQ(v.kind, sim::ViolationKind::flash_busy);
    EXPECT_EQ(v.t_ns, v.address == flash_base ? 6 * 90u : 5 * 90u) << sim::violation_text(v);
  }
  t.wait();
  EXPECT_EQ(t.read(0x40), 0x1200);
  EXPECT_FALSE(t.run.ended());
}

TEST(SimFlash, PowerCutAfterAWriteCycle) {
  Chip t(with_fault("cut-write:3"));
  t.program(0x20, 0x0000);
  ASSERT_TRUE(t.run.ended());
  EXPECT_EQ(t.run.result()->outcome, sim::Outcome::power_cut);
  EXPECT_NE(t.run.result()->detail.find("write cycle 3 (0x00a0 to 0x5000aaaa)"), std::string::npos)
      << t.run.result()->detail;
  EXPECT_EQ(t.chip.counters().word_programs, 0u);
  EXPECT_EQ(t.chip.word_at(0x20), 0xFFFF);
}

TEST(SimFlash, FaultSyntaxRoundTrips) {
  struct Case {
    const char* text;
    sim::FlashFault fault;
    const char* canonical;
  };
  using K = sim::FlashFaultKind;
  const Case cases[] = {
      {"stuck:0x20004:7", {K::stuck_bit, 0x20004, 7}, "stuck:0x20004:7"},
      {"stuck:0x50020004:15", {K::stuck_bit, 0x20004, 15}, "stuck:0x20004:15"},
      {"weak:9:3", {K::weak_sector, 9, 3}, "weak:9:3"},
      {"program-hang:16", {K::program_hang, 16, 0}, "program-hang:0x10"},
      {"program-late:0x0", {K::program_late, 0, 0}, "program-late:0x0"},
      {"program-bad:0x3ffffe", {K::program_bad, 0x3FFFFE, 0}, "program-bad:0x3ffffe"},
      {"program-bad-late:0x10", {K::program_bad_late, 0x10, 0}, "program-bad-late:0x10"},
      {"erase-hang:70", {K::erase_hang, 70, 0}, "erase-hang:70"},
      {"erase-late:0", {K::erase_late, 0, 0}, "erase-late:0"},
      {"erase-bad:8", {K::erase_bad, 8, 0}, "erase-bad:8"},
      {"erase-bad-late:0x9", {K::erase_bad_late, 9, 0}, "erase-bad-late:9"},
      {"cut-write:100", {K::cut_after_write, 0, 100}, "cut-write:100"},
      {"cut-program:1", {K::cut_in_program, 0, 1}, "cut-program:1"},
      {"cut-erase:2", {K::cut_in_erase, 0, 2}, "cut-erase:2"},
  };
  for (const Case& c : cases) {
    sim::FlashFault fault = sim::parse_flash_fault(c.text);
    EXPECT_EQ(fault, c.fault) << c.text;
    EXPECT_EQ(sim::flash_fault_text(fault), c.canonical);
    EXPECT_NE(sim::flash_fault_help().find(std::string(c.canonical).substr(0, std::string(c.canonical).find(':') + 1)),
              std::string_view::npos)
        << c.canonical << " missing from the help";
  }
}

TEST(SimFlash, MalformedFaultsAreRejectedWithAReason) {
  struct Case {
    const char* text;
    const char* reason;
  };
  const Case cases[] = {
      {"melt:3", "unknown kind 'melt'"},
      {"stuck:0x20004", "takes 2 arguments"},
      {"erase-hang:3:4", "takes 1 argument"},
      {"stuck:0x20005:1", "not the address of a 16-bit word"},
      {"stuck:0x400000:1", "outside the 4 MiB flash"},
      {"stuck:0x20004:16", "not a bit"},
      {"erase-bad:71", "sector 71 does not exist"},
      {"cut-write:0", "not a count from 1"},
      {"weak:9:x", "'x' is not a number"},
      {"program-bad:", "'' is not a number"},
      {"cut-erase:12abc", "not a number"},
  };
  for (const Case& c : cases) {
    try {
      sim::parse_flash_fault(c.text);
      ADD_FAILURE() << c.text << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.text << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
}

class SimFlashFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("flashup-sim-flash-{}-{}", ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                       ::getpid());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(SimFlashFile, SaveAndLoadRoundTrip) {
  Chip a;
  a.program(0x2A, 0xBEEF);
  a.wait();
  a.chip.contents()[sim::flash_size - 1] = 0x00;
  std::filesystem::path file = dir_ / "flash.bin";
  flashup::write_file_atomically(file, a.chip.contents());
  EXPECT_EQ(std::filesystem::file_size(file), sim::flash_size);
  for (const auto& entry : std::filesystem::directory_iterator(dir_))
    EXPECT_EQ(entry.path().filename(), "flash.bin") << "a temporary file is left";

  std::ifstream raw(file, std::ios::binary);
  char lo = 0, hi = 0;
  raw.seekg(0x2A);
  raw.get(lo).get(hi);
  EXPECT_EQ(static_cast<uint8_t>(lo), 0xEF);  // little-endian words
  EXPECT_EQ(static_cast<uint8_t>(hi), 0xBE);

  Chip b;
  b.chip.set_contents(flashup::read_flash_file(file));
  EXPECT_TRUE(std::equal(a.chip.contents().begin(), a.chip.contents().end(), b.chip.contents().begin()));
  EXPECT_EQ(b.read(0x2A), 0xBEEF);
}

TEST_F(SimFlashFile, LoadRejectsMissingAndWrongSizedFiles) {
  std::filesystem::path missing = dir_ / "missing.bin";
  std::filesystem::path short_file = dir_ / "short.bin";
  std::ofstream(short_file, std::ios::binary) << std::string(1000, '\xFF');
  for (const std::filesystem::path& file : {missing, short_file}) {
    Chip t;
    try {
      t.chip.set_contents(flashup::read_flash_file(file));
      ADD_FAILURE() << file << " was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
    }
    EXPECT_EQ(t.chip.word_at(0), 0xFFFF);
  }
}

}  // namespace
