/*
 * Runs the panel code (bus cycles, LCD set-up and text, LEDs, halt blink, error reports) on a
 * simulated board and checks what it leaves behind: register accesses, bus bytes, board times,
 * events and port output. Calls go through sim::run_call, whose outcome tells whether the called
 * code returned or ended in a halt. The program keeps its state in globals such as panel_shadow,
 * key_ring_pos and led_state, which outlive a board, so the table-driven tests reset it before
 * they build each case's board. The helpers at the top turn the records into text, value lists or
 * time ranges that compare in one step.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "board/board.h"
#include "panel/error_report.h"
#include "panel/lcd.h"
#include "panel/leds.h"
#include "panel/panel_bus.h"
#include "runtime/timer.h"
#include "sim/board/simulated_board.h"
#include "sim/engines/host_engine.h"
#include "sim/devices/timing_profile.h"
#include "tests/support/budget.h"
#include "tests/support/byte_text.h"
#include "tests/support/violations.h"

namespace {

// Switches panel tracing on; the tests that read accesses(), bus_bytes() or lost_bytes() build
// their boards from these settings. key_rows holds the byte that the board answers for each of the
// three key rows, 0xFF throughout unless a test has to tell the rows apart.
sim::BoardSettings traced(std::array<uint8_t, 3> key_rows = {0xFF, 0xFF, 0xFF}) {
  sim::BoardSettings settings = fixture::budgeted(fixture::short_run_s);
  settings.panel.trace = true;
  settings.panel.key_rows = key_rows;
  return settings;
}

// The bytes that went over the panel bus as text: characters as they are, "[xx]" for an
// instruction, "[Lxx]" for the LED latch.
std::string bus_text(std::span<const sim::PanelByte> bytes) {
  std::string text;
  for (const auto& b : bytes) {
    // Only LCD data becomes a bare character, so an instruction with a printable value stays
    // distinct: instruction 0x38 gives "[38]", data 0x38 gives "8".
    if (b.target == sim::PanelTarget::lcd_data)
      text += static_cast<char>(b.value);
    else
      text += fmt::format("[{}{:02x}]", b.target == sim::PanelTarget::led_latch ? "L" : "", b.value);
  }
  return text;
}

// The argument from is an index into the board's event list, usually the list's size noted before
// the call under test, which leaves out the events of the set-up. It must not exceed the current
// size, since it is added straight to begin().
std::vector<sim::PanelEvent> events_of(const sim::Board& board, sim::PanelEvent::Kind kind, size_t from = 0) {
  std::vector<sim::PanelEvent> out;
  const auto& all = board.events();
  std::copy_if(all.begin() + static_cast<std::ptrdiff_t>(from), all.end(), std::back_inserter(out),
               [kind](const sim::PanelEvent& e) { return e.kind == kind; });
  return out;
}

// Drops kind and time, so that a whole sequence compares with a plain list of numbers.
std::vector<uint32_t> values(const std::vector<sim::PanelEvent>& events) {
  std::vector<uint32_t> out;
  for (const auto& e : events) out.push_back(e.value);
  return out;
}

// Board time of delay_us(us) on the free-running counter of 2,447,860 ticks per second: below 1 ms
// us x rate / 10^6 ticks, from 1 ms on whole milliseconds x rate / 1000 ticks.
constexpr double counter_hz = 2'447'860.0;
constexpr double tick_ns = 1e9 / counter_hz;
// Ticks are whole, so both divisions round down: 40 us gives 97 ticks, about 39.6 us, and 60 us
// gives 146. From 1 ms on the part below a millisecond is dropped first, so 1500 us counts the
// same 2447 ticks as 1000 us.
double wait_ns(uint32_t us) {
  uint64_t ticks = us < 1000 ? uint64_t{us} * 2'447'860 / 1'000'000 : uint64_t{us / 1000} * 2'447'860 / 1000;
  return static_cast<double>(ticks) * tick_ns;
}

// The board time between two panel bytes: the waits between them (the 40 us inside the second cycle
// included), as long as each wait's ticks (less up to one tick, by where the first reading falls in its
// tick), and at most 3 us more per cycle for the bank's register accesses and the counter readings.
::testing::AssertionResult gap_is(uint64_t from_ns, uint64_t to_ns, const std::vector<uint32_t>& waits_us,
                                  uint32_t cycles = 1) {
  // Example for waits of 60 and 40 us in one cycle: 146 + 97 ticks are about 99.27 us, so the gap
  // may lie between 98.45 us (two ticks less) and 102.27 us (3 us more).
  double expected = 0;
  for (uint32_t us : waits_us) expected += wait_ns(us);
  double low = expected - static_cast<double>(waits_us.size()) * tick_ns;
  double high = expected + 3000.0 * cycles;
  // The times must be passed in order: with to_ns before from_ns the unsigned difference wraps to
  // a huge value and the check fails.
  auto gap = static_cast<double>(to_ns - from_ns);
  if (gap >= low && gap <= high) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << fmt::format("gap {:.0f} ns, expected {:.0f} ns to {:.0f} ns", gap, low, high);
}

class Panel : public ::testing::Test {
 protected:
  // googletest builds a new fixture for each test, but the program's globals live as long as the
  // process, so without this a test would start from the state its predecessor left.
  void SetUp() override { sim::reset_program_state(); }
};

// One panel_cycle makes fourteen register accesses: a strobe (2, then 0, in register 0x02), four
// select words for a key row, the data byte, a second strobe, four select words for the target,
// and last the read of the row from 0x0C. So a write to the panel also picks up one key row.
TEST_F(Panel, CycleDrivesTheBankInOrder) {
  struct Case {
    uint16_t copy08;
    int32_t ring_pos;
    uint32_t target;
    uint32_t value;
    // The ring position decides which bit stays low while bit 12 falls and rises: bit 9 for
    // position 0 (0x1D00, 0x0D00, 0x1D00), bit 11 for position 2. The fourth word has bits 8 to 12
    // high again.
    std::vector<uint16_t> read_words;   // register 0x08 during the read-select
    // Here bit 8 is the one that falls and rises. Target 2 holds bits 11 and 12 low around it,
    // target 1 holds bit 10 low.
    std::vector<uint16_t> write_words;  // ... and during the write-select
  };
  const std::vector<Case> cases = {
      {0x1F80, 0, 2, 0x38, {0x1D00, 0x0D00, 0x1D00, 0x1F00}, {0x0700, 0x0600, 0x0700, 0x1F00}},
      // The bits outside 7-12 survive every step; target 1 drives the lines of target 0.
      {0xE0FF, 2, 1, 0x1A5, {0xF77F, 0xE77F, 0xF77F, 0xFF7F}, {0xFB7F, 0xFA7F, 0xFB7F, 0xFF7F}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("copy 0x{:04x}, target {}", c.copy08, c.target));
    sim::reset_program_state();
    sim::Board board(traced({0x11, 0x22, 0x33}));
    // The cycle builds its select words from this copy, so the starting value is planted here and
    // not in the register. Of 0xE0FF the part 0xE07F, outside bits 7 to 12, has to come back in
    // every word.
    panel_shadow[panel_reg_select / 2] = c.copy08;
    key_ring_pos = c.ring_pos;
    uint32_t target = c.target, value = c.value;
    sim::RunEnd end = sim::run_call(board, [target, value] {
      panel_cycle(target, value);
      return 0u;
    });
    ASSERT_EQ(end.outcome, sim::Outcome::returned) << end.detail;

    using A = sim::PanelAccess;
    std::vector<A> expected = {{0, true, 0x02, 0x0002}, {0, true, 0x02, 0x0000}};
    for (uint16_t w : c.read_words) expected.push_back({0, true, 0x08, w});
    // Only the low byte goes out: the value 0x1A5 is written as 0xA5.
    expected.push_back({0, true, 0x52, static_cast<uint16_t>(c.value & 0xFF)});
    expected.push_back({0, true, 0x02, 0x0002});
    expected.push_back({0, true, 0x02, 0x0000});
    for (uint16_t w : c.write_words) expected.push_back({0, true, 0x08, w});
    uint8_t row_value = std::array<uint8_t, 3>{0x11, 0x22, 0x33}[c.ring_pos];
    expected.push_back({0, false, 0x0C, row_value});

    std::vector<A> actual = board.panel().accesses();
    // A wrong count ends the test here, because entries 6 and 7 are indexed next: 6 is the data
    // write and 7 the start of the second strobe.
    ASSERT_EQ(actual.size(), expected.size());
    // delay_us(40) is 97 counter ticks: 39.6 us between the data write and the next strobe.
    uint64_t wait = actual[7].t_ns - actual[6].t_ns;
    EXPECT_GE(wait, 39'600u);
    EXPECT_LE(wait, 41'000u);
    // The one time that matters has been checked, so the times are zeroed to let the accesses
    // compare as whole records.
    for (auto& a : actual) a.t_ns = 0;
    EXPECT_EQ(actual, expected);
    EXPECT_EQ(key_ring[c.ring_pos], row_value);
    // The position wraps after the third slot: the second case starts at 2 and ends at 0.
    EXPECT_EQ(key_ring_pos, (c.ring_pos + 1) % 3);
    EXPECT_EQ(panel_shadow[panel_reg_select / 2], c.write_words.back());
  }
}

// lcd_init itself runs nine cycles, three full rounds of the ring, so the three cycles after it
// begin at slot 0 again. They store rows 0, 1 and 2 in the slots of the same number and bring the
// position back to 0.
TEST_F(Panel, SuccessiveCyclesFillTheKeyRingInTurn) {
  sim::Board board(traced({0x11, 0x22, 0x33}));
  sim::RunEnd end = sim::run_call(board, [] {
    lcd_init();
    for (int i = 0; i < 3; ++i) panel_cycle(panel_led, 0x80);
    return 0u;
  });
  ASSERT_EQ(end.outcome, sim::Outcome::returned) << end.detail;
  EXPECT_EQ(key_ring[0], 0x11);
  EXPECT_EQ(key_ring[1], 0x22);
  EXPECT_EQ(key_ring[2], 0x33);
  EXPECT_EQ(key_ring_pos, 0);
}

TEST_F(Panel, InitSetsUpBankLatchAndDisplay) {
  sim::Board board(traced());
  sim::RunEnd end = sim::run_call(board, [] {
    lcd_init();
    return 0u;
  });
  ASSERT_EQ(end.outcome, sim::Outcome::returned) << end.detail;
  const auto& accesses = board.panel().accesses();
  // Guards the copy of six entries below. These six come before the first panel cycle: four
  // registers are set up, with 2501 (0x09C5) in 0x50, and one strobe follows.
  ASSERT_GE(accesses.size(), 6u);
  std::vector<sim::PanelAccess> head(accesses.begin(), accesses.begin() + 6);
  for (auto& a : head) a.t_ns = 0;
  std::vector<sim::PanelAccess> expected_head = {{0, true, 0x04, 0x0001}, {0, true, 0x08, 0x1F80},
                                                 {0, true, 0x06, 0x00FF}, {0, true, 0x50, 0x09C5},
                                                 {0, true, 0x02, 0x0002}, {0, true, 0x02, 0x0000}};
  EXPECT_EQ(head, expected_head);
  EXPECT_TRUE(testutil::same_bytes("[L80][38][38][38][38][08][01][06][0c]", bus_text(board.panel().bus_bytes())));
  EXPECT_TRUE(board.panel().lost_bytes().empty()) << "a wait of lcd_init is too short";
  EXPECT_TRUE(board.panel().display_on());
  EXPECT_EQ(board.panel().line(1), std::string(16, ' '));
  // With -1 no display address is known, which makes the first non-empty lcd_show send one.
  EXPECT_EQ(lcd_cursor, -1);
  EXPECT_EQ(progress_step, 0);
  EXPECT_EQ(led_state, 0x80u);
  EXPECT_EQ(panel_shadow[panel_reg_clock / 2], 0x09C5);
  EXPECT_EQ(panel_shadow[panel_reg_enable / 2], 0x0001);
}

// Nine bytes leave eight gaps. A byte reaches the bus only after the key-row half of its own
// cycle, so each gap is made of the waits after one cycle and the 40 us inside the next.
TEST_F(Panel, InitKeepsEveryWaitOnTheBoardClock) {
  sim::Board board(traced());
  ASSERT_EQ(sim::run_call(board, [] { lcd_init(); return 0u; }).outcome, sim::Outcome::returned);
  const auto& bytes = board.panel().bus_bytes();
  ASSERT_EQ(bus_text(bytes), "[L80][38][38][38][38][08][01][06][0c]");
  // The waits after each cycle, then the 40 us inside the next one.
  const std::vector<std::vector<uint32_t>> steps = {
      {150000, 40},     // latch 0x80, then the first function set
      {60, 50000, 40},  // function set
      {60, 100, 40},    {60, 100, 40}, {60, 100, 40},  // function set three times, the last before display off
      {60, 40},         // display off
      {60, 50000, 40},  // clear
      {60, 40},         // entry mode, then display on
  };
  for (size_t i = 0; i < steps.size(); ++i)
    EXPECT_TRUE(gap_is(bytes[i].t_ns, bytes[i + 1].t_ns, steps[i])) << "from panel byte " << i;
  // The whole initialisation: the waits add up to 250,780 us, and nine cycles hold 40 us each.
  EXPECT_TRUE(gap_is(0, board.clock().now_ns(),
                     {150000, 60, 50000, 60, 100, 60, 100, 60, 100, 60, 60, 50000, 60, 60, 40, 40, 40, 40, 40, 40,
                      40, 40, 40},
                     9));
}

// The controller moves on by itself after a character, so an address is sent only where the next
// character does not follow the last one. lcd_cursor keeps track of that place: 16 characters from
// 0x80 leave it at 0x90, so a second text that starts at 0x80 needs the address again.
TEST_F(Panel, ShowSetsTheAddressOnlyWhereTheControllerIsNot) {
  struct Case {
    const char* name;
    std::vector<const char*> texts;
    std::string bus;  // after lcd_init
    std::string line1, line2;
    int32_t cursor;
  };
  const std::vector<Case> cases = {
      {"one text", {"WRITING CODE    "}, "[80]WRITING CODE    ", "WRITING CODE    ", std::string(16, ' '), 0x90},
      {"two texts",
       {"ERASING SECT.  9", "WRITING SECT.  9"},
       "[80]ERASING SECT.  9[80]WRITING SECT.  9",
       "WRITING SECT.  9",
       std::string(16, ' '),
       0x90},
      {"30 characters",
       {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123"},
       "[80]ABCDEFGHIJKLMNOPQRSTUVWX[c0]YZ0123",
       "ABCDEFGHIJKLMNOP",
       "YZ0123          ",
       0xC6},
      {"empty", {""}, "", std::string(16, ' '), std::string(16, ' '), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::reset_program_state();
    sim::Board board(traced());
    ASSERT_EQ(sim::run_call(board, [] { lcd_init(); return 0u; }).outcome, sim::Outcome::returned);
    // Both marks are taken after lcd_init, which keeps its nine bytes and its events out of the
    // comparison.
    size_t bytes_before = board.panel().bus_bytes().size();
    size_t events_before = board.events().size();
    for (const char* text : c.texts) {
      auto len = static_cast<int32_t>(std::string_view(text).size());
      sim::RunEnd end = sim::run_call(board, [text, len] {
        lcd_show(text, len);
        return 0u;
      });
      ASSERT_EQ(end.outcome, sim::Outcome::returned) << end.detail;
    }
    std::span<const sim::PanelByte> shown(board.panel().bus_bytes());
    EXPECT_TRUE(testutil::same_bytes(c.bus, bus_text(shown.subspan(bytes_before))));
    EXPECT_EQ(board.panel().line(1), c.line1);
    EXPECT_EQ(board.panel().line(2), c.line2);
    EXPECT_EQ(lcd_cursor, c.cursor);
    EXPECT_TRUE(board.panel().lost_bytes().empty());
    // One display event per non-empty text, holding line 1 as it was left.
    auto shows = events_of(board, sim::PanelEvent::Kind::display, events_before);
    auto non_empty = static_cast<size_t>(
        std::count_if(c.texts.begin(), c.texts.end(), [](const char* t) { return *t != '\0'; }));
    ASSERT_EQ(shows.size(), non_empty);
    if (!shows.empty()) {
      EXPECT_EQ(shows.back().text, c.line1);
    }
  }
}

// The address arrives about 40 us after the clear. Then come 60 + 40 us to the first character and
// about 80 us to each of the other 15, so the last one lands at roughly 1.34 ms plus the register
// accesses. All 17 bytes, one address and 16 characters, thus fall within the busy time.
TEST_F(Panel, MissingWaitAfterClearLosesTheNextByte) {
  sim::Board board(traced());
  sim::RunEnd end = sim::run_call(board, [] {
    lcd_init();
    panel_cycle(panel_lcd_instruction, 0x01);  // clear, without its wait
    lcd_show("CODE OK         ", 16);
    return 0u;
  });
  ASSERT_EQ(end.outcome, sim::Outcome::returned) << end.detail;
  // The clear keeps the controller busy for 1.52 ms, longer than the whole text takes.
  EXPECT_TRUE(testutil::same_bytes("[80]CODE OK         ", bus_text(board.panel().lost_bytes())));
  EXPECT_EQ(board.panel().line(1), std::string(16, ' '));
  EXPECT_EQ(board.run().violations().size(), 17u) << "every lost byte is a violation";
}

// lcd_init and lcd_show rebuilt from the program's own pieces, with their waits as parameters: the
// variants of the program that break one display rule each.
struct DisplayWaits {
  uint32_t power_on = 150000;     // after the LED latch's first value
  uint32_t first_set = 50000;     // after the first function set
  uint32_t later_sets = 100;      // after each of the next three
  uint32_t after_clear = 50000;
  uint32_t instruction = 60;      // after every instruction
  uint32_t character = 40;        // after every character
};

// The two waits stay separate calls because delay_us rounds per call: a single call with 50060 us
// would count 50 ms and lose the 60 us. A wait of zero skips the call altogether, so not even its
// own running time separates the cycles.
void instruction_with(const DisplayWaits& w, uint8_t instruction, uint32_t extra) {
  panel_cycle(panel_lcd_instruction, instruction);
  if (w.instruction != 0) delay_us(w.instruction);
  if (extra != 0) delay_us(extra);
}

void init_and_show_with(const DisplayWaits& w, const char* text) {
  board_write16(panel_base + panel_reg_enable, 0x0001);
  board_write16(panel_base + panel_reg_select, 0x1F80);
  board_write16(panel_base + panel_reg_06, 0x00FF);
  // The registers above are written directly, so their copies are set by hand. The select copy
  // must be in place before the first panel_cycle, which derives its select words from it.
  panel_shadow[panel_reg_enable / 2] = 0x0001;
  panel_shadow[panel_reg_select / 2] = 0x1F80;
  panel_write(panel_reg_clock, 2501);
  panel_strobe();
  key_ring_pos = 0;
  panel_cycle(panel_led, 0x80);
  delay_us(w.power_on);
  instruction_with(w, 0x38, w.first_set);
  for (int i = 0; i < 3; ++i) instruction_with(w, 0x38, w.later_sets);
  instruction_with(w, 0x08, 0);
  instruction_with(w, 0x01, w.after_clear);
  instruction_with(w, 0x06, 0);
  instruction_with(w, 0x0C, 0);
  instruction_with(w, 0x80, 0);
  for (const char* c = text; *c != '\0'; ++c) {
    panel_cycle(panel_lcd_data, static_cast<uint8_t>(*c));
    if (w.character != 0) delay_us(w.character);
  }
}

// Works in two steps. First the rebuilt sequence with its default waits has to match the real one,
// which shows that a variant differs from the program only in the waits it changes. Then each
// variant runs under a timing profile and its first violation is compared.
TEST_F(Panel, ShortenedDisplayWaitsBreakTheControllersRules) {
  const char* text = "CODE OK         ";
  // The unchanged waits rebuild the program's own bus traffic, to the nanosecond.
  sim::Board program(traced());
  ASSERT_EQ(sim::run_call(program, [text] { lcd_init(); lcd_show(text, 16); return 0u; }).outcome,
            sim::Outcome::returned);
  sim::Board rebuilt(traced());
  ASSERT_EQ(sim::run_call(rebuilt, [text] { init_and_show_with({}, text); return 0u; }).outcome,
            sim::Outcome::returned);
  EXPECT_EQ(rebuilt.panel().bus_bytes(), program.panel().bus_bytes());
  EXPECT_TRUE(testutil::no_violations(program));

  struct Case {
    const char* name;
    sim::TimingProfile profile;
    // Designated initialisers change only the waits they name; the others keep the program's
    // values.
    DisplayWaits waits;
    std::optional<sim::ViolationKind> kind;  // of the first violation; none: the variant keeps every rule
    std::string expected;
  };
  using sim::TimingProfile;
  using sim::ViolationKind;
  // The limits apply to sums of waits. With first_set at 1 ms, the 60 us after the instruction and
  // the 40 us in the next cycle bring the gap to about 1.1 ms, still under 4.1 ms. With
  // instruction at 0 the function sets keep their extra waits, so the first to fail on the slowest
  // controller is 0x08, which has no extra wait.
  const Case cases[] = {
      {"as the program", TimingProfile::typical, {}, std::nullopt, ""},
      {"as the program, slowest controller", TimingProfile::worst, {}, std::nullopt, ""},
      {"power-on wait 10 ms", TimingProfile::typical, {.power_on = 10000}, ViolationKind::display_init,
       "15 ms after power-on"},
      {"power-on wait 30 ms, 2.7 V supply", TimingProfile::worst, {.power_on = 30000}, ViolationKind::display_init,
       "40 ms after power-on"},
      {"1 ms after the first function set", TimingProfile::typical, {.first_set = 1000}, ViolationKind::display_init,
       "4.1 ms after the first function set"},
      {"no waits after the second function set", TimingProfile::typical, {.later_sets = 0, .instruction = 0},
       ViolationKind::display_init, "100 us after the second function set"},
      {"1 ms after clear", TimingProfile::typical, {.after_clear = 1000}, ViolationKind::display_busy,
       "after it took display instruction 0x01"},
      // The cycle itself takes 40 us before its byte arrives: enough for a controller at its nominal clock.
      {"no wait after instructions", TimingProfile::typical, {.instruction = 0}, std::nullopt, ""},
      {"no wait after instructions, slowest controller", TimingProfile::worst, {.instruction = 0},
       ViolationKind::display_busy, "after it took display instruction 0x08"},
      {"no wait after characters", TimingProfile::typical, {.character = 0}, std::nullopt, ""},
      {"no wait after characters, slowest controller", TimingProfile::worst, {.character = 0},
       ViolationKind::display_busy, "after it took display data 0x43 'C'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::reset_program_state();
    sim::BoardSettings settings = fixture::budgeted(fixture::short_run_s);
    sim::apply_timing_profile(settings, c.profile);
    sim::Board board(settings);
    DisplayWaits waits = c.waits;
    ASSERT_EQ(sim::run_call(board, [&waits, text] { init_and_show_with(waits, text); return 0u; }).outcome,
              sim::Outcome::returned);
    const auto& violations = board.run().violations().entries();
    if (!c.kind) {
      EXPECT_TRUE(testutil::no_violations(board));
      EXPECT_EQ(board.panel().line(1), text);
      continue;
    }
    // Ends the test if nothing was recorded, since the first entry is read next. Only that entry
    // is compared, because one broken rule can bring further violations after it.
    ASSERT_FALSE(violations.empty()) << "the variant passed";
    EXPECT_EQ(violations[0].kind, *c.kind) << sim::violation_text(violations[0]);
    EXPECT_NE(violations[0].expected.find(c.expected), std::string::npos) << sim::violation_text(violations[0]);
  }
}

// An argument of 1 moves on to the next latch pattern, and 0 flips bit 0x10 of the current value,
// as in 0x86, 0x96, 0x86. Only the low 16 bits count: 0x10001 acts as 1, while 0x10000 and
// -0x10000 act as 0.
TEST_F(Panel, LedStepsWriteTheLatch) {
  struct Case {
    const char* name;
    int32_t start_step;
    std::vector<int32_t> steps;
    // One entry per write, not per change: from step 0 the value 0x80 is written twice in a row
    // and is listed twice.
    std::vector<uint32_t> latch;
  };
  const std::vector<Case> cases = {
      {"from step 0", 0, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
       {0x86, 0x92, 0x94, 0x80, 0x80, 0x94, 0x92, 0x86, 0x90, 0x94}},
      {"from step 16", 16, {1, 1, 1, 1}, {0x90, 0x82, 0x90, 0x82}},
      {"toggles", 0, {1, 0, 0}, {0x86, 0x96, 0x86}},
      {"argument cut to 16 bits", 0, {0x10001, 0x10000, -0x10000}, {0x86, 0x96, 0x86}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::reset_program_state();
    sim::Board board{fixture::budgeted(fixture::short_run_s)};
    ASSERT_EQ(sim::run_call(board, [] { lcd_init(); return 0u; }).outcome, sim::Outcome::returned);
    size_t before = board.events().size();
    // Has to come after lcd_init, which puts progress_step back to 0.
    progress_step = c.start_step;
    for (int32_t n : c.steps) {
      sim::RunEnd end = sim::run_call(board, [n] {
        led_step(n);
        return 0u;
      });
      ASSERT_EQ(end.outcome, sim::Outcome::returned) << end.detail;
    }
    EXPECT_EQ(values(events_of(board, sim::PanelEvent::Kind::leds, before)), c.latch);
  }
}

// halt_blink does not return; the run ends with outcome halt once the display has gone on, off and
// on again. The latch alternates between led_state and 0xFF, while led_state itself goes from 0x92
// to 0x96, with bit 0x04 added, and keeps that value through the blinking.
TEST_F(Panel, HaltBlinksLatchAndDisplay) {
  sim::Board board{fixture::budgeted(fixture::short_run_s)};
  ASSERT_EQ(sim::run_call(board, [] {
              lcd_init();
              lcd_show("WRITING CODE    ", 16);
              led_step(1);
              led_step(1);
              return 0u;
            }).outcome,
            sim::Outcome::returned);
  ASSERT_EQ(led_state, 0x92u);
  size_t before = board.events().size();
  sim::RunEnd end = sim::run_call(board, [] {
    halt_blink();
    return 0u;
  });
  EXPECT_EQ(end.outcome, sim::Outcome::halt) << end.detail;
  EXPECT_EQ(led_state, 0x96u);
  EXPECT_EQ(values(events_of(board, sim::PanelEvent::Kind::display_on, before)), (std::vector<uint32_t>{1, 0, 1}));

  // Two whole passes of 250 latch periods, between the display's switches.
  std::vector<uint32_t> expected_latch;
  for (int i = 0; i < 500; ++i) {
    expected_latch.push_back(0x96);
    expected_latch.push_back(0xFF);
  }
  EXPECT_EQ(values(events_of(board, sim::PanelEvent::Kind::leds, before)), expected_latch);
  // Counts latch writes up to the first switch-off: 250 periods of two writes make 500. The total
  // alone would not show that the display switches between whole passes and not within one.
  size_t latch_in_pass0 = 0;
  bool off_seen = false;
  for (size_t i = before; i < board.events().size() && !off_seen; ++i) {
    const auto& e = board.events()[i];
    off_seen = e.kind == sim::PanelEvent::Kind::display_on && e.value == 0;
    latch_in_pass0 += e.kind == sim::PanelEvent::Kind::leds;
  }
  EXPECT_EQ(latch_in_pass0, 500u);
  EXPECT_EQ(board.panel().line(1), "WRITING CODE    ");
}

TEST_F(Panel, HaltBlinkKeepsItsPeriodsOnTheBoardClock) {
  sim::Board board{fixture::budgeted(fixture::short_run_s)};
  ASSERT_EQ(sim::run_call(board, [] { lcd_init(); return 0u; }).outcome, sim::Outcome::returned);
  size_t before = board.events().size();
  EXPECT_EQ(sim::run_call(board, [] { halt_blink(); return 0u; }).outcome, sim::Outcome::halt);
  // Takes the events of halt_blink alone: three display switches and twice 500 latch writes make
  // 1003, with the switches at indexes 0, 501 and 1002.
  std::vector<sim::PanelEvent> events(board.events().begin() + static_cast<std::ptrdiff_t>(before),
                                      board.events().end());
  // Pass p: display on (even) or off (odd), 60 us, then 250 periods of latch value, 1 ms, 0xFF, 1 ms.
  ASSERT_EQ(events.size(), 1003u);
  using K = sim::PanelEvent::Kind;
  for (size_t i = 1; i < events.size(); ++i) {
    SCOPED_TRACE(fmt::format("event {}", i));
    const sim::PanelEvent& e = events[i];
    const sim::PanelEvent& previous = events[i - 1];
    if (e.kind == K::display_on) {
      ASSERT_EQ(previous.kind, K::leds);
      EXPECT_TRUE(gap_is(previous.t_ns, e.t_ns, {1000, 40}));
    } else if (previous.kind == K::display_on) {
      // After a display switch only the 60 us of an instruction pass before the next latch cycle,
      // not the 1 ms that a latch value is held.
      EXPECT_TRUE(gap_is(previous.t_ns, e.t_ns, {60, 40}));
    } else {
      EXPECT_TRUE(gap_is(previous.t_ns, e.t_ns, {1000, 40}));
    }
  }
  // Each display phase: the 60 us after the switch, 500 latch cycles and their 1 ms waits, the next switch's cycle.
  for (size_t i : {size_t{0}, size_t{501}}) {
    SCOPED_TRACE(fmt::format("display phase from event {}", i));
    ASSERT_EQ(events[i].kind, K::display_on);
    ASSERT_EQ(events[i + 501].kind, K::display_on);
    auto gap = static_cast<double>(events[i + 501].t_ns - events[i].t_ns);
    // Nominally 60 + 500 x 1040 + 40 us, or 520.1 ms; counting in whole ticks makes it slightly
    // shorter.
    double expected = wait_ns(60) + 500 * (wait_ns(40) + wait_ns(1000)) + wait_ns(40);
    EXPECT_GE(gap, expected - 1001 * tick_ns);
    EXPECT_LE(gap, expected + 501 * 3000.0);
  }
}

// A fatal code is printed on port C, while the display keeps its earlier text and gets no new
// display event. show_error_code halts for each code tried here, even 0; report_error first looks
// at error_code and returns silently for 0, 5, 9 and 27.
TEST_F(Panel, ErrorReportPrintsFatalCodesAndHalts) {
  struct Case {
    bool via_report;  // report_error with error_code = code, else show_error_code(code)
    uint32_t code;
    std::string console;  // empty: report_error returns and nothing is printed
  };
  // The number is right-aligned in four places, so the text is 16 characters long for each of
  // these codes: 4 gets three extra spaces in front, 1005 none.
  const std::vector<Case> cases = {
      {true, 4, "FOUND ERROR    4"},  {true, 26, "FOUND ERROR   26"}, {true, 19, "FOUND ERROR   19"},
      {false, 105, "FOUND ERROR  105"}, {false, 0, "FOUND ERROR    0"}, {false, 1005, "FOUND ERROR 1005"},
      {true, 0, ""},                    {true, 5, ""},                   {true, 9, ""},
      {true, 27, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.via_report ? "report_error" : "show_error_code", c.code));
    sim::reset_program_state();
    sim::Board board{fixture::budgeted(fixture::short_run_s)};
    ASSERT_EQ(sim::run_call(board, [] {
                lcd_init();
                lcd_show("WRITING CODE    ", 16);
                return 0u;
              }).outcome,
              sim::Outcome::returned);
    size_t before = board.events().size();
    uint32_t code = c.code;
    sim::RunEnd end = c.via_report ? sim::run_call(board, [code] {
      error_code = code;
      report_error();
      return 1u;
    })
                                   : sim::run_call(board, [code] {
                                       show_error_code(code);
                                       return 1u;
                                     });
    EXPECT_TRUE(testutil::same_bytes(c.console, board.port_c().bytes()));
    if (c.console.empty()) {
      EXPECT_EQ(end.outcome, sim::Outcome::returned) << end.detail;
      EXPECT_EQ(board.events().size(), before) << "a non-fatal code touched the panel";
      EXPECT_EQ(error_code, c.code);
    } else {
      EXPECT_EQ(end.outcome, sim::Outcome::halt) << end.detail;
      // Compared over the array's full size, so error_text has to hold exactly these 16
      // characters, with no room for a terminating zero.
      EXPECT_TRUE(testutil::same_bytes(c.console, std::string_view(error_text, sizeof error_text)));
      EXPECT_EQ(board.panel().line(1), "WRITING CODE    ");
      EXPECT_TRUE(events_of(board, sim::PanelEvent::Kind::display, before).empty());
    }
  }
}

TEST_F(Panel, EveryErrorCodeRangeIsFatalOrNotUpToItsEnds) {
  // The error code table's ranges: each one's first and last code, and one inside where there is room.
  struct Range {
    uint32_t first, last;
    bool fatal;
  };
  const Range ranges[] = {{0, 0, false}, {1, 4, true}, {5, 9, false}, {10, 26, true}, {27, 0xFFFFFFFF, false}};
  for (const Range& r : ranges) {
    // The middle code is first plus half the distance because first + last would overflow: 27 +
    // 0xFFFFFFFF wraps to 26, and half of that is 13, a fatal code from another range. This way
    // the last range gives 0x8000000D. The range 0 to 0 simply runs the same code three times.
    for (uint32_t code : {r.first, r.first + (r.last - r.first) / 2, r.last}) {
      SCOPED_TRACE(fmt::format("error_code {}", code));
      sim::reset_program_state();
      sim::BoardSettings settings = fixture::budgeted(fixture::short_run_s);
      settings.halt_passes = 0;  // the halt is seen as soon as it starts
      sim::Board board(settings);
      sim::RunEnd end = sim::run_call(board, [code] {
        lcd_init();
        error_code = code;
        report_error();
        return 1u;
      });
      if (r.fatal) {
        EXPECT_EQ(end.outcome, sim::Outcome::halt) << end.detail;
        EXPECT_TRUE(testutil::same_bytes(fmt::format("FOUND ERROR {:>4}", code), board.port_c().bytes()));
      } else {
        EXPECT_EQ(end.outcome, sim::Outcome::returned) << end.detail;
        EXPECT_EQ(board.port_c().bytes(), "");
      }
    }
  }
}

// The display takes the first 16 characters of the formatted message, padded with spaces if it is
// shorter, while both ports get all of it. The 27 characters of the out-of-memory text are
// therefore cut after "80". A newline fills a display cell as it is but goes over the wire as
// carriage return and newline.
TEST_F(Panel, FatalStopShowsTheMessageAndPrintsItOnBothPorts) {
  struct Case {
    bool out_of_memory;  // "Out of memory %x %x", else "Memory error\n"
    std::string display;
    std::string wire;
  };
  const std::vector<Case> cases = {
      {true, "Out of memory 80", "Out of memory 800004 800000"},
      {false, "Memory error\n   ", "Memory error\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testutil::escaped(c.wire));
    sim::reset_program_state();
    sim::Board board{fixture::budgeted(fixture::short_run_s)};
    bool oom = c.out_of_memory;
    sim::RunEnd end = sim::run_call(board, [oom] {
      lcd_init();
      // fatal_stop halts, so this case does not go on to the call below; the single display event
      // checked later confirms it.
      if (oom) fatal_stop("Out of memory %x %x", 0x800004u, 0x800000u);
      fatal_stop("Memory error\n");
      return 0u;
    });
    EXPECT_EQ(end.outcome, sim::Outcome::halt) << end.detail;
    EXPECT_TRUE(testutil::same_bytes(c.display, board.panel().line(1)));
    auto shows = events_of(board, sim::PanelEvent::Kind::display);
    ASSERT_EQ(shows.size(), 1u);
    EXPECT_TRUE(testutil::same_bytes(c.display, shows[0].text));
    EXPECT_TRUE(testutil::same_bytes(c.wire, board.port_c().bytes()));
    EXPECT_TRUE(testutil::same_bytes(c.wire, board.port_b().bytes()));
  }
}

}  // namespace
