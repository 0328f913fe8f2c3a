/*
 * Checks where the pool allocator places blocks, how close to the pool's end they may reach, and
 * how it stops when it cannot serve a request. The calls run inside sim::run_call, normally
 * pool_init first and then pool_alloc, with pool_next read as the allocator's position. A refused
 * request ends in a halt, with the message on ports B and C.
 */
#include "runtime/pool.h"

#include <gtest/gtest.h>

#include <vector>

#include "sim/board/simulated_board.h"
#include "sim/engines/host_engine.h"
#include "tests/support/byte_text.h"

namespace {

class Pool : public ::testing::Test {
 protected:
  void SetUp() override { sim::reset_program_state(); }
  sim::Board board;
};

TEST_F(Pool, BlocksStartOnMultiplesOfFour) {
  uint32_t first = 0, second = 0, empty = 0, after_empty = 0, third = 0;
  sim::RunEnd end = sim::run_call(board, [&] {
    pool_init(pool_base, pool_size);
    first = pool_alloc(1);
    second = pool_alloc(4);
    third = pool_alloc(3);
    // The 3-byte block ends at 0x78000B; this request rounds that up to 0x78000C and stores it, so
    // the 8-byte block starts there too.
    empty = pool_alloc(0);
    after_empty = pool_next;
    return pool_alloc(8);
  });
  ASSERT_EQ(end.outcome, sim::Outcome::returned) << sim::outcome_name(end.outcome) << ": " << end.detail;
  EXPECT_EQ(first, 0x780000u);
  EXPECT_EQ(second, 0x780004u);
  EXPECT_EQ(third, 0x780008u);
  EXPECT_EQ(empty, 0x78000Cu) << "alloc(0) gives the next aligned address";
  EXPECT_EQ(after_empty, 0x78000Cu);
  EXPECT_EQ(end.value, 0x78000Cu) << "alloc(0) takes no room";
}

TEST_F(Pool, LastByteIsNeverHandedOut) {
  uint32_t block = 0;
  sim::RunEnd fits = sim::run_call(board, [&] {
    pool_init(0x7F0000, 0x10000);
    block = pool_alloc(0xFFFF);
    // Left at 0x7F0000 + 0xFFFF, not rounded: alignment waits for the next request.
    return pool_next;
  });
  ASSERT_EQ(fits.outcome, sim::Outcome::returned) << sim::outcome_name(fits.outcome) << ": " << fits.detail;
  EXPECT_EQ(block, 0x7F0000u);
  EXPECT_EQ(fits.value, 0x7FFFFFu);
  EXPECT_EQ(board.port_c().bytes(), "");
}

TEST_F(Pool, FailuresStopWithTheirMessageOnBothPorts) {
  struct Stop {
    const char* label;
    uint32_t base, size, n;  // size 0: the pool is never set up
    const char* message;     // as it reaches the wire
  };
  // The first number printed is where the refused block would end, the second is the pool's end.
  // Reaching the end exactly is already refused.
  const std::vector<Stop> stops = {
      {"block ending exactly at the pool's end", 0x7F0000, 0x10000, 0x10000, "Out of memory 800000 800000"},
      {"block past the end", pool_base, pool_size, 0x80001, "Out of memory 800001 800000"},
      {"no pool yet, size 0", 0, 0, 0, "Memory error\r\n"},
      {"no pool yet, size 1", 0, 0, 1, "Memory error\r\n"},
      {"no pool yet, size 64 KiB", 0, 0, 0x10000, "Memory error\r\n"},
  };
  for (const Stop& stop : stops) {
    SCOPED_TRACE(stop.label);
    // Without this the previous case's pool would remain and the cases with no pool would not
    // stop.
    sim::reset_program_state();
    sim::Board stopped;
    Stop s = stop;
    sim::RunEnd end = sim::run_call(stopped, [s] {
      if (s.size != 0) pool_init(s.base, s.size);
      return pool_alloc(s.n);
    });
    EXPECT_EQ(end.outcome, sim::Outcome::halt) << sim::outcome_name(end.outcome) << ": " << end.detail;
    EXPECT_TRUE(testutil::same_bytes(stop.message, stopped.port_c().bytes())) << "port C";
    EXPECT_TRUE(testutil::same_bytes(stop.message, stopped.port_b().bytes())) << "port B";
  }
}

}  // namespace
