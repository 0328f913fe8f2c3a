/*
 * Tests the timer code against a simulated board whose counter can start at a chosen value. Most
 * cases set timer_last and timer_ticks by hand, run one timer function through sim::run_call, then
 * compare its result with the globals, the board's clock or the recorded register writes. The rows
 * sit around the places where 32-bit values wrap.
 */
#include "runtime/timer.h"

#include <gtest/gtest.h>

#include <vector>

#include "sim/board/simulated_board.h"
#include "sim/engines/host_engine.h"

namespace {

class Timer : public ::testing::Test {
 protected:
  // The timer's state is global and would otherwise carry over from one test to the next.
  void SetUp() override { sim::reset_program_state(); }
};

TEST(TimerTicks, ConvertsMicrosecondsWithMillisecondCut) {
  struct Row {
    uint32_t us, ticks;
  };
  // From 1000 us on, the part below a whole millisecond is expected to be dropped: 1999 gives the
  // same 2447 ticks as 1000, while 999 still gives 2445.
  const std::vector<Row> rows = {{0, 0},         {1, 2},         {40, 97},         {60, 146},
                                 {100, 244},     {999, 2445},    {1000, 2447},     {1999, 2447},
                                 {50000, 122393}, {150000, 367179}, {1754999, 4293546}};
  for (Row row : rows) EXPECT_EQ(us_to_ticks(row.us), row.ticks) << row.us << " us";
}

TEST_F(Timer, ReadAddsTheTicksSinceTheLastReading) {
  struct Row {
    uint32_t last, counter, ticks_before, ticks_after;
  };
  // The expected step is last minus counter, so 100 to 40 adds 60. From 5 to 0xFFFFFFFE the 32-bit
  // difference is 7 but 6 is expected. In the last row 10 to 4 adds 6, and 0xFFFFFFFE + 6 wraps to
  // 4.
  const std::vector<Row> rows = {
      {0x12345678, 0x12345678, 77, 77},    // equal readings add nothing
      {100, 40, 1000, 1060},               // the counter counts down
      {5, 0xFFFFFFFE, 1000, 1006},         // it wrapped: one tick less than the plain difference
      {10, 4, 0xFFFFFFFE, 4},              // the tick count wraps too
  };
  for (Row row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << "last 0x" << row.last << ", counter 0x" << row.counter);
    sim::BoardSettings settings;
    settings.counter_start = row.counter;
    sim::Board board(settings);
    timer_last = row.last;
    timer_ticks = row.ticks_before;
    sim::RunEnd end = sim::run_call(board, [] { return timer_read(); });
    EXPECT_EQ(end.outcome, sim::Outcome::returned) << sim::outcome_name(end.outcome) << ": " << end.detail;
    EXPECT_EQ(end.value, row.ticks_after);
    EXPECT_EQ(timer_ticks, row.ticks_after);
    // The reading has to be remembered, or the next call would add the same ticks again.
    EXPECT_EQ(timer_last, row.counter);
  }
}

TEST_F(Timer, DelayOfZeroReadsTheCounterTwice) {
  sim::Board board;
  sim::RunEnd end = sim::run_call(board, [] { return delay_us(0); });
  EXPECT_EQ(end.outcome, sim::Outcome::returned) << sim::outcome_name(end.outcome) << ": " << end.detail;
  // Even a wait of nothing must touch the hardware twice, so a shortcut that returned at once
  // would fail here.
  EXPECT_EQ(board.device_accesses(), 2u);
}

// Each case starts the wait from a chosen tick count; the wait must last its
// ticks on the board's counter, and the restart rule shows in the count it returns.
TEST_F(Timer, DelayWaitsAtLeastItsTicks) {
  struct Row {
    const char* label;
    uint32_t us;
    uint32_t ticks_at_start;
    bool restarts;
    uint32_t counter_start = 0x40000000;
  };
  // 100 us are 244 ticks, so the rows near the top aim at exactly 0xFFFFFFFE, which must not
  // restart the count, and at 0xFFFFFFFF, which must. A counter that starts at 100 passes zero
  // within those 244 ticks.
  const std::vector<Row> rows = {
      {"short wait", 100, 1000, false},
      {"whole milliseconds", 1999, 0, false},
      {"longest wait of the program", 150000, 0x80000000, false},
      {"counter wraps during the wait", 100, 1000, false, 100},
      {"target just below the top", 100, 0xFFFFFFFE - 244, false},
      {"target exactly at the top", 100, 0xFFFFFFFF - 244, true},
      {"target past the top", 150000, 0xFFFFFF00, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    sim::BoardSettings settings;
    settings.counter_start = row.counter_start;
    sim::Board board(settings);
    timer_last = settings.counter_start;  // the first reading inside the wait adds nothing
    timer_ticks = row.ticks_at_start;
    uint32_t us = row.us;
    sim::RunEnd end = sim::run_call(board, [us] { return delay_us(us); });
    ASSERT_EQ(end.outcome, sim::Outcome::returned) << sim::outcome_name(end.outcome) << ": " << end.detail;
    uint32_t needed = us_to_ticks(us);
    uint64_t waited = board.clock().ticks();
    EXPECT_GE(waited, needed);
    EXPECT_LE(waited, needed + 2u) << "the wait went on past its ticks";
    // After a restart the count begins again at 0, so it ends near the wait's own ticks and not
    // near start plus ticks.
    uint32_t expected_count = row.restarts ? needed : row.ticks_at_start + needed;
    // The subtraction is unsigned: a count below the expected one wraps to a huge number and fails
    // too, so this one line checks both sides.
    EXPECT_LE(end.value - expected_count, 2u) << "returned tick count " << end.value << ", wanted about "
                                              << expected_count;
  }
}

// A count that passes 2^32 - 1 between two readings, where the restart rule
// does not catch it, still ends the wait after its ticks.
TEST_F(Timer, DelayEndsWhenTheCountPassesTheTopBetweenReadings) {
  struct Jump : sim::BoardObserver {
    sim::Board* board = nullptr;
    void tick() override { board->clock().advance(500'000'000); }  // half a second between two readings
  };
  sim::BoardSettings settings;
  // Equals ten of the observer's half-second jumps.
  settings.budget_ns = 5'000'000'000;
  sim::Board board(settings);
  Jump jump;
  jump.board = &board;
  board.set_observer(&jump);
  uint32_t needed = us_to_ticks(150000);
  // Puts the target at 0xFFFFFFFE, the highest that does not restart the count. One jump is more
  // than three times the 150 ms wait, so the count can go from below the target to past the wrap
  // without a reading in between.
  timer_ticks = 0xFFFFFFFE - needed;
  sim::RunEnd end = sim::run_call(board, [] { return delay_us(150000); });
  ASSERT_EQ(end.outcome, sim::Outcome::returned) << sim::outcome_name(end.outcome) << ": " << end.detail;
  EXPECT_GE(board.clock().ticks(), needed);
  // A count that had not wrapped would still be above four thousand million, far more than one
  // second of ticks.
  EXPECT_LT(end.value, timer_ticks_per_second) << "the count should have wrapped past the top";
}

TEST_F(Timer, CpuResetWritesBothValuesWithTheUpperHalfKept) {
  for (uint32_t initial : {0x00000000u, 0xABCD1234u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(testing::Message() << std::hex << "register 0x" << initial);
    sim::BoardSettings settings;
    settings.reset_initial = initial;
    sim::Board board(settings);
    // The return only gives the lambda a value; the run is expected to end inside cpu_reset, with
    // the outcome reset.
    sim::RunEnd end = sim::run_call(board, [] {
      cpu_reset();
      return 0u;
    });
    EXPECT_EQ(end.outcome, sim::Outcome::reset) << sim::outcome_name(end.outcome) << ": " << end.detail;
    uint32_t upper = initial & 0xFFFF0000;
    // The order counts as well as the values: 0xABCD1234 must give 0xABCD0093 first and 0xABCD8093
    // second.
    EXPECT_EQ(board.system_control().reset_writes(), (std::vector<uint32_t>{upper | 0x0093, upper | 0x8093}));
  }
}

}  // namespace
