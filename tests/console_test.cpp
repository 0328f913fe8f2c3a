/*
 * Runs the console functions on a simulated board and compares the bytes that reach its serial
 * ports, C by default and B as well once the mirror is on. Each test resets the program's state
 * before it makes a board, because the mirror flag is a global that a new board does not clear.
 * Calls go through run_call, whose result tells how the run ended and what the function returned.
 */
#include "runtime/console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/board/simulated_board.h"
#include "sim/engines/host_engine.h"
#include "tests/support/budget.h"
#include "tests/support/byte_text.h"

namespace {

class Console : public ::testing::Test {
 protected:
  void SetUp() override { sim::reset_program_state(); }
};

TEST_F(Console, SendsCrBeforeEveryLf) {
  struct Line {
    const char* text;
    std::string wire;
  };
  // The CR goes out before an LF even if the text already has one there, so "\r\n" leaves as
  // "\r\r\n". Bytes above 0x7F pass unchanged.
  const std::vector<Line> lines = {
      {"A\nB", "A\r\nB"},
      {"\r\n", "\r\r\n"},
      {"\n\r", "\r\n\r"},
      {"", ""},
      {"\x7f\xff", "\x7f\xff"},
  };
  for (const Line& line : lines) {
    SCOPED_TRACE(testutil::escaped(line.text));
    sim::Board board{fixture::budgeted(fixture::short_run_s)};
    const char* text = line.text;
    sim::RunEnd end = sim::run_call(board, [text] { return static_cast<uint32_t>(console_puts(text)); });
    EXPECT_EQ(end.outcome, sim::Outcome::returned) << sim::outcome_name(end.outcome) << ": " << end.detail;
    EXPECT_EQ(end.value, 0u);
    EXPECT_TRUE(testutil::same_bytes(line.wire, board.port_c().bytes()));
    EXPECT_EQ(board.port_b().bytes(), "") << "port B got bytes without the mirror";
  }
}

TEST_F(Console, PutcSendsTheLowByteOnly) {
  sim::Board board{fixture::budgeted(fixture::short_run_s)};
  sim::RunEnd end = sim::run_call(board, [] {
    console_putc(0x141);
    // The low byte is 0x0A, and a CR precedes it: the value is cut to a byte before the test for
    // LF.
    console_putc(0xFFFFFF0A);
    return 0u;
  });
  EXPECT_EQ(end.outcome, sim::Outcome::returned) << sim::outcome_name(end.outcome) << ": " << end.detail;
  EXPECT_TRUE(testutil::same_bytes("A\r\n", board.port_c().bytes()));
}

TEST_F(Console, PrintfSendsTheFormattedLine) {
  sim::Board board{fixture::budgeted(fixture::short_run_s)};
  sim::RunEnd end = sim::run_call(board, [] {
    return static_cast<uint32_t>(
        console_printf("%15s  0x%08x  0x%08x  0x%08x\n\r", ".fpga", 0u, 0x288000u, 0xdf98u));
  });
  EXPECT_EQ(end.outcome, sim::Outcome::returned) << sim::outcome_name(end.outcome) << ": " << end.detail;
  EXPECT_EQ(end.value, 0u);
  EXPECT_TRUE(testutil::same_bytes("          .fpga  0x00000000  0x00288000  0x0000df98\r\n\r",
                                   board.port_c().bytes()));
}

TEST_F(Console, MirrorSendsEachByteToCThenB) {
  sim::Board board{fixture::budgeted(fixture::short_run_s)};
  std::string order;  // port name and byte, in the order the bytes left the ports
  board.port_c().set_sink([&](uint8_t byte) { order += {'C', static_cast<char>(byte)}; });
  board.port_b().set_sink([&](uint8_t byte) { order += {'B', static_cast<char>(byte)}; });
  sim::RunEnd end = sim::run_call(board, [] {
    // Sent before the mirror is on, so x reaches port C alone.
    console_puts("x");
    console_mirror_on();
    return static_cast<uint32_t>(console_puts("A\nB"));
  });
  EXPECT_EQ(end.outcome, sim::Outcome::returned) << sim::outcome_name(end.outcome) << ": " << end.detail;
  EXPECT_TRUE(testutil::same_bytes("xA\r\nB", board.port_c().bytes()));
  EXPECT_TRUE(testutil::same_bytes("A\r\nB", board.port_b().bytes()));
  // Read in pairs of port and byte: Cx, then CA BA, C\r B\r, C\n B\n, CB BB. The added CR is
  // mirrored before the LF goes to either port.
  EXPECT_TRUE(testutil::same_bytes("CxCABAC\rB\rC\nB\nCBBB", order));
}

TEST_F(Console, MirrorOnClearsOnlyTheBitOfGpio47) {
  struct Pattern {
    uint32_t before, after;
  };
  // GPIO 47 is bit 47 - 32 = 15 of this register, mask 0x8000. The other bits must survive, so
  // 0xA5A5A5A5 becomes 0xA5A525A5.
  for (Pattern p : {Pattern{0xFFFFFFFF, 0xFFFF7FFF}, Pattern{0xA5A5A5A5, 0xA5A525A5}, Pattern{0x00008000, 0}}) {
    SCOPED_TRACE(testing::Message() << std::hex << "register 0x" << p.before);
    // SetUp runs once per test, not per pattern, and the previous pass left console_mirror at 1.
    sim::reset_program_state();
    sim::BoardSettings settings = fixture::budgeted(fixture::short_run_s);
    settings.gpio_initial = p.before;
    sim::Board board(settings);
    sim::RunEnd end = sim::run_call(board, [] {
      console_mirror_on();
      return 0u;
    });
    EXPECT_EQ(end.outcome, sim::Outcome::returned) << sim::outcome_name(end.outcome) << ": " << end.detail;
    // A single write of the whole register is expected; the assertion also guards the writes()[0]
    // accesses below.
    ASSERT_EQ(board.gpio().writes().size(), 1u);
    EXPECT_EQ(board.gpio().writes()[0].addr, gpio_ctrl_32);
    EXPECT_EQ(board.gpio().writes()[0].value, p.after) << std::hex << "wrote 0x" << board.gpio().writes()[0].value;
    EXPECT_EQ(console_mirror, 1u);
  }
}

}  // namespace
