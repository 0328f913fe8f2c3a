// Whole-sector erase, write and verify on the simulated board: console lines, display texts, LED toggles, errors.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "board/address_map.h"
#include "flash/flash_chip.h"
#include "flash/sector.h"
#include "panel/error_report.h"
#include "panel/lcd.h"
#include "runtime/console.h"
#include "sim/board/simulated_board.h"
#include "sim/engines/host_engine.h"
#include "tests/support/budget.h"
#include "tests/support/byte_text.h"

namespace {

// Sector 9 is the second of the 64 KiB sectors, so it starts at (9 - 7) * 0x10000 = 0x20000 and
// ends before 0x30000, the two numbers the console line shows.
constexpr int32_t sector9 = 9;
constexpr uint32_t sector9_start = 0x20000;
constexpr uint32_t sector9_size = 0x10000;
constexpr uint32_t source_addr = pool_base;

// The source bytes are o * 7 + 3; the word at even offset o as the flash holds it.
uint16_t source_word(uint32_t o) {
  // The byte at the even offset is the low half of the word. For o = 0 the bytes are 0x03 and
  // 0x0A, giving 0x0A03; for o = 4 they are 0x1F and 0x26, giving 0x261F. The masks keep each byte
  // to 8 bits before the halves are joined.
  return static_cast<uint16_t>(((o * 7 + 3) & 0xFF) | (((o + 1) * 7 + 3) & 0xFF) << 8);
}

// Tests call ready() once per case to get a new board, then run one sector operation and look at
// the console, panel events and flash. The program's own state is reset once per test, in SetUp,
// not by ready().
class Sector : public ::testing::Test {
 protected:
  void SetUp() override { sim::reset_program_state(); }

  // A board with the panel set up, the chip identified, and the source of sector 9 in RAM.
  sim::Board& ready(std::vector<sim::FlashFault> faults = {}) {
    sim::BoardSettings settings = fixture::budgeted(fixture::fault_run_s);
    settings.flash.faults = std::move(faults);
    settings.flash.timing.sector_erase_ns = 2'000'000;  // keeps the erase polls short
    // Replacing the board destroys the one from an earlier call, so a reference returned by that
    // call must not be used any more.
    board_ = std::make_unique<sim::Board>(settings);
    uint8_t* source = board_->ram(source_addr, sector9_size);
    for (uint32_t o = 0; o < sector9_size; ++o) source[o] = static_cast<uint8_t>(o * 7 + 3);
    // The chip must be identified before any sector operation. Returning error_code lets the check
    // below stop a failed setup from passing as a fault of the operation under test.
    sim::RunEnd end = sim::run_call(*board_, [] {
      lcd_init();
      flash_detect();
      flash_set_cmd_addrs();
      return error_code;
    });
    EXPECT_EQ(end.outcome, sim::Outcome::returned) << end.detail;
    EXPECT_EQ(end.value, 0u);
    // Events up to here belong to the setup; shown() and led_writes() start counting from this
    // index, so a test sees only what its own operation did to the panel.
    events_before_ = board_->events().size();
    return *board_;
  }

  std::vector<std::string> shown() const {
    std::vector<std::string> texts;
    for (size_t i = events_before_; i < board_->events().size(); ++i)
      if (board_->events()[i].kind == sim::PanelEvent::Kind::display) texts.push_back(board_->events()[i].text);
    return texts;
  }
  size_t led_writes() const {
    // Each comparison adds 0 or 1, so this counts LED events since ready(), whatever value was
    // written to the LEDs.
    size_t n = 0;
    for (size_t i = events_before_; i < board_->events().size(); ++i)
      n += board_->events()[i].kind == sim::PanelEvent::Kind::leds;
    return n;
  }
  bool flash_holds_source() const {
    auto flash = board_->flash().contents().subspan(sector9_start, sector9_size);
    // The source is taken to lie at the start of the first RAM range. std::equal is bounded by the
    // flash side only, so that range must hold at least the 64 KiB of the sector.
    const auto& source = board_->ram_ranges().front().bytes;
    return std::equal(flash.begin(), flash.end(), source.begin());
  }

  std::unique_ptr<sim::Board> board_;
  size_t events_before_ = 0;
};

// In the second case the first write does not hold: verify finds 0x0A02 where 0x0A03 belongs, the
// sector is erased and written again, and the second write holds. Each write or erase toggles the
// LEDs once, which makes three. The error message has no line end, so the erase line follows it
// directly.
TEST_F(Sector, WriteIsVerifiedAndRewrittenUntilItHolds) {
  const std::string write_line = "WRITING SECTOR    9 (20000, 30000)\r\n";
  struct Case {
    const char* name;
    uint32_t weak_writes;  // writes of sector 9 that do not hold
    std::string console;
    std::vector<std::string> texts;
    size_t led_toggles;
    uint64_t erases;
  };
  const std::vector<Case> cases = {
      {"verifies at once", 0, write_line, {"WRITING SECT.  9"}, 1, 0},
      {"fails verify once", 1,
       write_line + fmt::format("sector 0009 write error: *0x50020000=0x{:04x} must be 0x{:04x}",
                                source_word(0) ^ 1, source_word(0)) +
           "ERASING SECTOR    9\r\n" + write_line,
       {"WRITING SECT.  9", "ERASING SECT.  9", "WRITING SECT.  9"}, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<sim::FlashFault> faults;
    // A count of 0 adds no fault at all, so the first case runs on a chip that works throughout.
    if (c.weak_writes) faults.push_back({sim::FlashFaultKind::weak_sector, sector9, c.weak_writes});
    sim::Board& board = ready(faults);
    sim::RunEnd end = sim::run_call(
        board, [] { return static_cast<uint32_t>(write_sector_until_verified(sector9, source_addr)); });
    ASSERT_EQ(end.outcome, sim::Outcome::returned) << end.detail;
    EXPECT_EQ(end.value, 1u);
    EXPECT_TRUE(testutil::same_bytes(c.console, board.port_c().bytes()));
    EXPECT_EQ(shown(), c.texts);
    EXPECT_EQ(led_writes(), c.led_toggles);
    EXPECT_EQ(board.flash().counters().erase_commands, c.erases);
    EXPECT_TRUE(flash_holds_source());
  }
}

// The bytes at offsets 4 and 5 make the word 0x1234 where the source has 0x261F. Offset 8 is
// damaged too, and must go unreported: verify reads the words at 0, 2 and 4, then stops, which
// gives the three reads expected below.
TEST_F(Sector, VerifyReportsTheFirstDifferenceOnly) {
  sim::Board& board = ready();
  ASSERT_EQ(sim::run_call(board, [] { return static_cast<uint32_t>(sector_write(sector9, source_addr)); }).value, 1u);
  std::string before = board.port_c().bytes();
  // These bytes are changed in the contents directly, not by flash commands, before the read
  // counter is noted.
  board.flash().contents()[sector9_start + 4] = 0x34;
  board.flash().contents()[sector9_start + 5] = 0x12;
  board.flash().contents()[sector9_start + 8] = 0x00;
  uint64_t reads = board.flash().counters().reads;
  size_t events = board.events().size();
  sim::RunEnd end = sim::run_call(board, [] {
    uint32_t result = static_cast<uint32_t>(sector_verify(sector9, source_addr));
    // The bar marks where verify's output ended, so a line end or a second message from it would
    // show up in front of the bar.
    console_puts("|");
    return result;
  });
  ASSERT_EQ(end.outcome, sim::Outcome::returned) << end.detail;
  EXPECT_EQ(end.value, 0u);
  EXPECT_TRUE(testutil::same_bytes(
      fmt::format("sector 0009 write error: *0x50020004=0x1234 must be 0x{:04x}|", source_word(4)),
      std::string_view(board.port_c().bytes()).substr(before.size())));
  EXPECT_EQ(board.flash().counters().reads - reads, 3u) << "each word is read once, up to the first difference";
  EXPECT_EQ(board.events().size(), events) << "verify touched the panel";
}

// Sectors 0-7 are 8 KiB from offset 0, sectors 8-70 64 KiB from 0x10000.
uint32_t start_of(int32_t sector) { return sector < 8 ? sector * 0x2000u : (sector - 7) * 0x10000u; }
// Sector 8 starts at 0x10000, right after the eight small ones, and sector 70 covers 0x3F0000 up
// to 0x400000.
uint32_t size_of(int32_t sector) { return sector < 8 ? 0x2000u : 0x10000u; }

// Words of 0xFFFF match erased flash, yet they must be programmed like the rest; a write that
// skipped them would give lower counts. An 8 KiB sector takes 4096 words and 16384 bus writes, a
// 64 KiB one 32768 words and 131072 bus writes.
TEST_F(Sector, WriteProgramsEveryWordWhateverItsValue) {
  struct Case {
    const char* name;
    int32_t sector;
    int fill;  // every source byte, or -1 for the pattern o * 7 + 3
  };
  const Case cases[] = {{"erased words, 8 KiB", 0, 0xFF}, {"erased words, 64 KiB", 9, 0xFF},
                        {"zero words", 8, 0x00},          {"pattern, last sector", 70, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Board& board = ready();
    const uint32_t words = size_of(c.sector) / 2;
    // This has to follow ready(), which fills the same RAM with the pattern.
    if (c.fill >= 0) std::fill_n(board.ram(source_addr, sector9_size), sector9_size, static_cast<uint8_t>(c.fill));
    // A copy is needed: the checks subtract these counts from the later ones.
    const sim::FlashCounters before = board.flash().counters();
    int32_t sector = c.sector;
    sim::RunEnd end =
        sim::run_call(board, [sector] { return static_cast<uint32_t>(sector_write(sector, source_addr)); });
    ASSERT_EQ(end.outcome, sim::Outcome::returned) << end.detail;
    EXPECT_EQ(end.value, 1u);
    const sim::FlashCounters& after = board.flash().counters();
    // The count for this sector and the total below must grow by the same number, so no word was
    // programmed into another sector.
    EXPECT_EQ(after.programs[static_cast<size_t>(c.sector)] - before.programs[static_cast<size_t>(c.sector)], words);
    EXPECT_EQ(after.word_programs - before.word_programs, words);
    EXPECT_EQ(after.writes - before.writes, 4u * words) << "three command cycles and the data, for every word";
    auto flash = board.flash().contents().subspan(start_of(c.sector), size_of(c.sector));
    EXPECT_TRUE(std::equal(flash.begin(), flash.end(), board.ram(source_addr, size_of(c.sector))));
  }
}

// Covers the first sector, the first large one and the last. The pattern repeats every 256 bytes,
// so the last word should be 0xFCF5 in all three; flipping 0x40 in its high byte gives 0xBCF5, in
// its low byte 0xFCB5.
TEST_F(Sector, VerifyFindsADifferenceInTheLastByteOfTheSector) {
  for (int32_t sector : {0, 8, 70}) {
    for (uint32_t back : {1u, 2u}) {  // the last word's high byte, then its low byte
      SCOPED_TRACE(fmt::format("sector {}, byte {} from the end", sector, back));
      sim::Board& board = ready();
      sim::RunEnd written =
          sim::run_call(board, [sector] { return static_cast<uint32_t>(sector_write(sector, source_addr)); });
      ASSERT_EQ(written.value, 1u) << written.detail;
      const uint32_t last_word = start_of(sector) + size_of(sector) - 2;
      const uint16_t expected = source_word(size_of(sector) - 2);
      board.flash().contents()[start_of(sector) + size_of(sector) - back] ^= 0x40;
      // Noted after the write, so that the write's own console line is cut off before the
      // comparison.
      size_t console_before = board.port_c().bytes().size();
      sim::RunEnd end =
          sim::run_call(board, [sector] { return static_cast<uint32_t>(sector_verify(sector, source_addr)); });
      ASSERT_EQ(end.outcome, sim::Outcome::returned) << end.detail;
      EXPECT_EQ(end.value, 0u);
      const uint16_t found = static_cast<uint16_t>(expected ^ (back == 1 ? 0x4000 : 0x0040));
      EXPECT_TRUE(testutil::same_bytes(
          fmt::format("sector {:04d} write error: *0x{:08x}=0x{:04x} must be 0x{:04x}", sector, 0x50000000 + last_word,
                      found, expected),
          std::string_view(board.port_c().bytes()).substr(console_before)));
    }
  }
}

// A blank sector gets the same console line, display text and LED toggle as a written one, but no
// erase command is sent to the chip.
TEST_F(Sector, EraseAnnouncesAndTogglesAlsoForABlankSector) {
  for (bool blank : {true, false}) {
    SCOPED_TRACE(blank ? "blank" : "written");
    sim::Board& board = ready();
    // Only the last byte is not erased, so a blank check that stopped short of the sector's end
    // would skip the erase and fail the count below.
    if (!blank) board.flash().contents()[sector9_start + sector9_size - 1] = 0x00;
    sim::RunEnd end = sim::run_call(board, [] { return static_cast<uint32_t>(sector_erase(sector9)); });
    ASSERT_EQ(end.outcome, sim::Outcome::returned) << end.detail;
    EXPECT_EQ(end.value, 1u);
    EXPECT_TRUE(testutil::same_bytes("ERASING SECTOR    9\r\n", board.port_c().bytes()));
    EXPECT_EQ(shown(), std::vector<std::string>{"ERASING SECT.  9"});
    EXPECT_EQ(led_writes(), 1u);
    EXPECT_EQ(board.flash().counters().erase_commands, blank ? 0u : 1u);
  }
}

// Both failures must end in the program's own halt with an error number on the console, not in the
// run's timeout. The display keeps the text of the operation that failed.
TEST_F(Sector, FlashErrorIsReportedAndHalts) {
  struct Case {
    const char* name;
    sim::FlashFault fault;
    bool write;  // sector_write, else sector_erase
    std::string console;
    std::string display;
  };
  // The second field of a fault depends on its kind: program_bad takes a byte offset in the flash,
  // erase_hang a sector number.
  const std::vector<Case> cases = {
      {"program reads back wrong", {sim::FlashFaultKind::program_bad, sector9_start + 4, 0}, true,
       "WRITING SECTOR    9 (20000, 30000)\r\nFOUND ERROR   19", "WRITING SECT.  9"},
      {"erase never completes", {sim::FlashFaultKind::erase_hang, sector9, 0}, false,
       "ERASING SECTOR    9\r\nFOUND ERROR   24", "ERASING SECT.  9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Board& board = ready({c.fault});
    // A blank sector would be passed over without an erase command, and the hanging erase would
    // never be met.
    if (!c.write) board.flash().contents()[sector9_start] = 0x00;
    bool write = c.write;
    sim::RunEnd end = sim::run_call(board, [write] {
      return static_cast<uint32_t>(write ? sector_write(sector9, source_addr) : sector_erase(sector9));
    });
    EXPECT_EQ(end.outcome, sim::Outcome::halt) << end.detail;
    EXPECT_TRUE(testutil::same_bytes(c.console, board.port_c().bytes()));
    EXPECT_EQ(board.panel().line(1), c.display);
    EXPECT_EQ(shown(), std::vector<std::string>{c.display});
    // Two passes of the halt blink, 500 latch writes each, and no toggle for the failed operation.
    EXPECT_EQ(led_writes(), 1000u);
  }
}

}  // namespace
