/*
 * Drives a simulated panel bank through its 16-bit registers and checks what reaches the LEDs, the
 * display and the key read, and when. Each test builds its own Bank, whose clock, run control and
 * event log are handed to the panel bank; the helpers advance that clock and the checks read the
 * results back. One bus cycle is a strobe pulse, a read-select of a key row, the data write, a
 * second pulse, a write-select of the device and the key read. A break in that order ends the run
 * as a bus error, while a display byte sent too early is lost and recorded as a violation with the
 * run going on.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "board/address_map.h"
#include "sim/devices/panel_bank.h"
#include "sim/devices/timing_profile.h"

namespace {

// A panel bank on its own, driven register by register as the program would.
struct Bank {
  // With initialised, the panel is powered and the display controller has taken its three function sets.
  explicit Bank(sim::PanelSettings settings = {}, bool initialised = true) : bank(clock, run, events, settings) {
    // The waits below belong to the step before them: an instruction waits between its data write
    // and its write strobe, so power_on_ns separates power-on from the first function set, and
    // second_set_ns the second set from the third.
    if (!initialised) return;
    power_on();
    instruction(0x38, settings.timing.power_on_ns);
    instruction(0x38, settings.timing.first_set_ns);
    instruction(0x38, settings.timing.second_set_ns);
  }
  void power_on() { put(0x04, 0x0001); }

  // Simulated time moves only here, in get() and in the wait of cycle(). 120 ns pass before the
  // access, so no two accesses made through these helpers share a time.
  void put(uint32_t offset, uint16_t value) {
    clock.advance(120);
    bank.write(panel_base + offset, 2, value);
  }
  uint16_t get(uint32_t offset) {
    clock.advance(120);
    return static_cast<uint16_t>(bank.read(panel_base + offset, 2));
  }
  // Bit 1 of register 0x02 goes high and then low; the bank counts the pair as one strobe pulse.
  void pulse() {
    put(0x02, 0x0002);
    put(0x02, 0x0000);
  }
  // select word, the same with the strobe line low, select word, idle
  void select(uint16_t word, uint16_t strobe) {
    // With 0x1D00 and the read strobe this writes 0x1D00, 0x0D00, 0x1D00, 0x1F00; with 0x0700 and
    // the write strobe, 0x0700, 0x0600, 0x0700, 0x1F00. The cast is needed because the masking
    // yields an int, and the braced list must hold a single type.
    for (uint16_t w : {word, static_cast<uint16_t>(word & ~strobe), word, uint16_t{0x1F00}}) put(0x08, w);
  }
  static constexpr uint16_t read_strobe = 0x1000;
  static constexpr uint16_t write_strobe = 0x0100;
  // The idle word 0x1F00 with one bit low: bit 9, 10 or 11 for row 0, 1 or 2.
  static constexpr uint16_t row_select[3] = {0x1D00, 0x1B00, 0x1700};

  // One whole bus cycle; wait_ns stands for the program's wait after the data write.
  uint16_t cycle(int row, uint16_t device_select, uint8_t value, uint64_t wait_ns = 40'000) {
    // The 14 register accesses take 1680 ns, so two cycles in a row deliver their bytes wait_ns +
    // 1680 ns apart, where wait_ns is that of the later cycle. The wait therefore gives the
    // previous byte time to finish, not this one.
    pulse();
    select(row_select[row], read_strobe);
    put(0x52, value);
    clock.advance(wait_ns);
    pulse();
    select(device_select, write_strobe);
    return get(0x0C);
  }
  // The device select of an instruction and that of a character differ only in bit 12, the line
  // that serves as read strobe in a row select. The key byte is dropped, but the read in cycle()
  // still has to happen, or the next strobe pulse would end the run.
  void instruction(uint8_t value, uint64_t wait_ns = 40'000) { cycle(0, 0x0700, value, wait_ns); }
  void character(char c, uint64_t wait_ns = 40'000) { cycle(0, 0x1700, static_cast<uint8_t>(c), wait_ns); }

  // The result is looked at only after the run has ended, so this can be streamed into any failure
  // message.
  std::string error() const {
    if (!run.ended()) return "run did not end";
    return std::string(sim::outcome_name(run.result()->outcome)) + ": " + run.result()->detail;
  }

  // Members are constructed in the order of declaration, so bank must stay last: its constructor
  // is given the three above it.
  sim::Clock clock;
  sim::RunControl run;
  sim::EventLog events;
  sim::PanelBank bank;
};

TEST(SimPanel, CycleReachesTheSelectedDeviceAndSamplesOnlyItsRow) {
  sim::PanelSettings settings;
  // Three different values, so that the byte returned tells which row was sampled.
  settings.key_rows = {0x11, 0x22, 0x33};
  Bank b(settings);
  // Row 1 and the LED latch share a select word, as do row 2 and the display data:
  // only the read strobe samples a row.
  EXPECT_EQ(b.cycle(1, 0x1B00, 0x85), 0x22);
  EXPECT_EQ(b.bank.leds(), 0x85u);
  EXPECT_EQ(b.cycle(0, 0x0700, 0x38), 0x11);  // function set: two lines
  EXPECT_EQ(b.cycle(2, 0x0700, 0x0C), 0x33);  // display on
  EXPECT_TRUE(b.bank.display_on());
  EXPECT_EQ(b.cycle(0, 0x0700, 0xC3), 0x11);  // set-address 0x43
  EXPECT_EQ(b.cycle(0, 0x1700, 'K'), 0x11);
  EXPECT_EQ(b.bank.line(2), "   K            ");
  EXPECT_EQ(b.bank.lcd_address(), 0x44u);
  EXPECT_FALSE(b.run.ended()) << b.error();

  // A reset through bit 7 drops a half-done cycle; the next one starts afresh.
  b.pulse();
  b.select(0x1D00, Bank::read_strobe);
  // The idle word with bit 7 added. The cycle was waiting for its data write, so without the reset
  // the strobe pulse that opens the next cycle would be out of order.
  b.put(0x08, 0x1F80);
  EXPECT_EQ(b.cycle(2, 0x1B00, 0x90), 0x33);
  EXPECT_EQ(b.bank.leds(), 0x90u);
  EXPECT_FALSE(b.run.ended()) << b.error();
}

TEST(SimPanel, OutOfOrderAndUnknownAccessesEndTheRun) {
  struct Case {
    const char* name;
    std::function<void(Bank&)> steps;
    std::string message;
  };
  // Leaves the cycle just after the data write, where the second strobe pulse is due.
  auto up_to_data = [](Bank& b) {
    b.pulse();
    b.select(0x1D00, Bank::read_strobe);
    b.put(0x52, 0x41);
  };
  // The second word of a select sequence decides its kind: after 0x1D00, 0x0D00 pulls the read
  // strobe and 0x1C00 the write strobe, while 0x1900 lowers bit 10 and is neither. The messages
  // are fragments of the run's detail, so they can leave out the rest of its wording.
  const std::vector<Case> cases = {
      {"data before the read-select", [](Bank& b) { b.pulse(); b.put(0x52, 0x41); },
       "data write to 0x52 came after a strobe pulse; the cycle expects the read-select sequence of a key row next"},
      {"read-select without a strobe pulse", [](Bank& b) { b.select(0x1D00, Bank::read_strobe); },
       "read-select sequence 0x1d00 came after the end of a cycle"},
      {"write-select before the second strobe", [&](Bank& b) { up_to_data(b); b.select(0x1B00, Bank::write_strobe); },
       "write-select sequence 0x1b00 came after the data write to 0x52; the cycle expects a strobe pulse next"},
      {"a read-select where the write-select belongs",
       [&](Bank& b) { up_to_data(b); b.pulse(); b.select(0x1D00, Bank::read_strobe); },
       "read-select sequence 0x1d00 came after the strobe pulse after the data write"},
      {"key read before the write-select", [&](Bank& b) { up_to_data(b); b.pulse(); b.get(0x0C); },
       "read of 0x0C came after the strobe pulse after the data write; the cycle expects the write-select"},
      {"second cycle without the key read",
       [&](Bank& b) { up_to_data(b); b.pulse(); b.select(0x1B00, Bank::write_strobe); b.pulse(); },
       "strobe pulse came after the write-select sequence; the cycle expects the read of 0x0C next"},
      {"unknown select word", [](Bank& b) { b.put(0x08, 0x1E00); }, "select word 0x1e00 selects no device"},
      {"write strobe on key row 0", [&](Bank& b) { up_to_data(b); b.pulse(); b.select(0x1D00, Bank::write_strobe); },
       "write-select sequence 0x1d00 selects no device"},
      {"word 2 pulls no strobe", [](Bank& b) { b.pulse(); b.put(0x08, 0x1D00); b.put(0x08, 0x1900); },
       "word 2 0x1900 after select word 0x1d00 pulls neither"},
      {"word 3 does not repeat word 1",
       [](Bank& b) { b.pulse(); b.put(0x08, 0x1D00); b.put(0x08, 0x0D00); b.put(0x08, 0x1B00); },
       "word 3 0x1b00 does not repeat select word 0x1d00"},
      {"word 4 not idle",
       [](Bank& b) { b.pulse(); for (uint16_t w : {0x1D00, 0x0D00, 0x1D00, 0x1D00}) b.put(0x08, w); },
       "word 4 0x1d00 of select sequence 0x1d00 is not idle"},
      {"strobe inside a select sequence", [](Bank& b) { b.pulse(); b.put(0x08, 0x1D00); b.put(0x02, 2); },
       "strobe pulse came after word 1 of a select sequence"},
      {"data wider than a byte", [](Bank& b) { b.pulse(); b.select(0x1D00, Bank::read_strobe); b.put(0x52, 0x141); },
       "data register written with 0x0141"},
      {"8-bit write", [](Bank& b) { b.bank.write(panel_base + 0x08, 1, 0); },
       "8-bit write at 0x60000008 is not a register write"},
      {"no register at 0x0A", [](Bank& b) { b.put(0x0A, 0); }, "16-bit write at 0x6000000a is not a register write"},
      {"read of a written register", [](Bank& b) { b.get(0x08); }, "16-bit read at 0x60000008 is not a register read"},
      {"4-bit interface", [](Bank& b) { b.instruction(0x28); }, "4-bit interface"},
      {"cursor shift", [](Bank& b) { b.instruction(0x14); }, "cursor or display shift 0x14 is not modelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bank b;
    c.steps(b);
    // Fatal on purpose: the lines below dereference the result, which needs an ended run.
    ASSERT_TRUE(b.run.ended()) << "the bank took it";
    EXPECT_EQ(b.run.result()->outcome, sim::Outcome::bus_error);
    EXPECT_NE(b.run.result()->detail.find(c.message), std::string::npos)
        << "detail: " << b.run.result()->detail << "\nexpected it to contain: " << c.message;
  }
}

TEST(SimPanel, BusyDisplayLosesBytesAsViolations) {
  struct Case {
    const char* name;
    sim::TimingProfile profile;
    uint8_t first;       // instruction that makes the controller busy
    uint64_t wait_ns;    // the program's wait in the next cycle
    bool lost;
  };
  using sim::TimingProfile;
  // The waits lie on both sides of the execution time. On the typical profile, 30'000 ns puts
  // 31'680 ns between the two write strobes and the character is lost; 37'000 ns makes it 38'680
  // ns and it is taken. The slowest oscillator still loses it at 46'680 ns and takes it at 54'280
  // ns.
  const std::vector<Case> cases = {
      {"after clear, too soon", TimingProfile::typical, 0x01, 1'400'000, true},
      {"after clear, in time", TimingProfile::typical, 0x01, 1'520'000, false},
      {"after an instruction, too soon", TimingProfile::typical, 0x06, 30'000, true},
      {"after an instruction, in time", TimingProfile::typical, 0x06, 37'000, false},
      {"after clear, slowest oscillator", TimingProfile::worst, 0x01, 2'000'000, true},
      {"after an instruction, slowest oscillator", TimingProfile::worst, 0x06, 45'000, true},
      {"after an instruction, slowest oscillator, in time", TimingProfile::worst, 0x06, 52'600, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::PanelSettings settings;
    settings.timing = sim::display_timing(c.profile);
    Bank b(settings);
    // This wait lets the last function set of the constructor finish, so that the one interval
    // under test is the one before 'X'.
    b.instruction(c.first, 100'000);
    b.character('X', c.wait_ns);
    // Taking off the 120 ns of the key read gives the time of the idle word that closes the
    // write-select.
    uint64_t delivered = b.clock.now_ns() - 120;  // the character arrived on the write strobe, before the key read
    // Longer than a clear takes even on the slowest oscillator, so 'Y' is accepted in every case
    // and shows where the address counter stood.
    b.character('Y', 2'500'000);
    ASSERT_FALSE(b.run.ended()) << b.error();
    EXPECT_EQ(b.bank.lost_bytes().size(), c.lost ? 1u : 0u);
    // A lost character is missing and the address counter did not move: the next one takes its place.
    EXPECT_EQ(b.bank.line(1).substr(0, 2), c.lost ? "Y " : "XY");
    const auto& violations = b.run.violations().entries();
    // Fatal on a wrong count, because the first entry is indexed below.
    ASSERT_EQ(violations.size(), c.lost ? 1u : 0u);
    if (c.lost) {
      EXPECT_EQ(violations[0].kind, sim::ViolationKind::display_busy);
      EXPECT_EQ(violations[0].target, "display data 0x58 'X'");
      EXPECT_EQ(violations[0].address, 0u);
      // The window of 2000 ns holds the whole write-select but not the data write, which came more
      // than 30'000 ns earlier: the violation must be timed at the strobe.
      EXPECT_GT(violations[0].t_ns, delivered - 2000);
      EXPECT_LE(violations[0].t_ns, delivered);
      // The violation names the instruction that kept the controller busy, such as 0x06, and not
      // the lost character.
      EXPECT_NE(violations[0].expected.find(fmt::format("instruction 0x{:02x}", c.first)), std::string::npos)
          << violations[0].expected;
    }
  }
}

TEST(SimPanel, InitialisationWaitsAreRules) {
  struct Case {
    const char* name;
    sim::TimingProfile profile;
    std::function<void(Bank&)> steps;
    std::string expected;  // in the first violation; empty: none
  };
  using sim::TimingProfile;
  // The three waits are captured by value, since the returned steps run after this call has ended.
  auto sets = [](uint64_t power_on, uint64_t first, uint64_t second) {
    return [=](Bank& b) {
      b.power_on();
      b.instruction(0x38, power_on);
      b.instruction(0x38, first);
      b.instruction(0x38, second);
    };
  };
  // Each short wait misses its limit even with the 1680 ns of bus accesses added: 4'000'000 ns
  // gives about 4.002 ms of the 4.1 ms needed, and 90'000 ns gives 91.68 us of 100 us. A power-on
  // wait of 20 ms would do on the typical profile but falls short of the 40 ms of the worst one.
  const std::vector<Case> cases = {
      {"all waits kept", TimingProfile::typical, sets(15'000'000, 4'100'000, 100'000), ""},
      {"no power", TimingProfile::typical, [](Bank& b) { b.instruction(0x38, 20'000'000); },
       "the panel powered first (bit 0 of register 0x04)"},
      {"power-on wait too short", TimingProfile::typical, sets(14'000'000, 4'100'000, 100'000),
       "15 ms after power-on"},
      {"power-on wait of a 4.5 V supply with a 2.7 V one", TimingProfile::worst, sets(20'000'000, 4'100'000, 100'000),
       "40 ms after power-on"},
      {"first wait too short", TimingProfile::typical, sets(15'000'000, 4'000'000, 100'000),
       "4.1 ms after the first function set"},
      {"second wait too short", TimingProfile::typical, sets(15'000'000, 4'100'000, 90'000),
       "100 us after the second function set"},
      {"display on instead of the first function set", TimingProfile::typical,
       [](Bank& b) { b.power_on(); b.instruction(0x0C, 20'000'000); },
       "a function set for the 8-bit interface (0x3_) as step 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::PanelSettings settings;
    settings.timing = sim::display_timing(c.profile);
    // Neither powered nor initialised: the steps of the case do both, or leave one out.
    Bank b(settings, false);
    c.steps(b);
    ASSERT_FALSE(b.run.ended()) << b.error();
    const auto& violations = b.run.violations().entries();
    if (c.expected.empty()) {
      // The streamed text is evaluated only when the check fails, so front() is not called on an
      // empty list.
      EXPECT_TRUE(violations.empty()) << sim::violation_text(violations.front());
      // Initialised: the next instruction is taken after its execution time alone.
      b.instruction(0x0C);
      EXPECT_TRUE(b.bank.display_on());
      continue;
    }
    // The first byte the controller could not take is the violation; those after it may follow from it.
    ASSERT_GE(violations.size(), 1u);
    EXPECT_EQ(violations[0].kind, sim::ViolationKind::display_init);
    EXPECT_NE(violations[0].expected.find(c.expected), std::string::npos) << violations[0].expected;
    // This matters for the case that sends 0x0C as its first byte: the instruction has to be
    // dropped. The other cases here send function sets alone.
    EXPECT_FALSE(b.bank.display_on()) << "a lost byte changed the display";
  }
}

TEST(SimPanel, OneDisplayEventPerText) {
  Bank b;
  b.instruction(0x38);
  b.instruction(0x0C);
  auto show = [&](uint8_t address, std::string_view text) {
    b.instruction(static_cast<uint8_t>(0x80 | address));
    for (char c : text) b.character(c);
  };
  show(0x00, "ERASING SECT.  9");
  // Read after the key read of the last cycle, so slightly later than the arrival of the character
  // itself.
  uint64_t last_char = b.clock.now_ns();
  show(0x00, "WRITING SECT.  9");
  // 24 characters, of which the event shows the 16 visible columns.
  show(0x00, "ABCDEFGHIJKLMNOPQRSTUVWX");
  show(0x40, "YZ");  // line 2 continues the text
  // Nothing clears the display, so "ok" replaces F and G in columns 5 and 6 and the older letters
  // around it stay.
  show(0x05, "ok");  // a short text, ended by the LED byte
  b.cycle(0, 0x1B00, 0x86);
  ASSERT_FALSE(b.run.ended()) << b.error();

  std::vector<std::string> texts;
  for (const auto& e : b.events)
    if (e.kind == sim::PanelEvent::Kind::display) texts.push_back(e.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"ERASING SECT.  9", "WRITING SECT.  9", "ABCDEFGHIJKLMNOP",
                                             "ABCDEokHIJKLMNOP"}));
  // The event carries the time of the text's last character.
  ASSERT_GE(b.events.size(), 2u);
  EXPECT_EQ(b.events[1].kind, sim::PanelEvent::Kind::display);
  EXPECT_LT(b.events[1].t_ns, last_char);
  // Characters are more than 40'000 ns apart, so a window of 1000 ns cannot match the one before
  // the last.
  EXPECT_GT(b.events[1].t_ns, last_char - 1000);
  // The LED byte comes last in the log, after the display event that it caused to be written.
  EXPECT_EQ(b.events.back().kind, sim::PanelEvent::Kind::leds);
  EXPECT_EQ(b.events.back().value, 0x86u);
}

}  // namespace
