#include "sim/board/simulated_board.h"
#include "sim/nor/flash_fault_syntax.h"

#include <gtest/gtest.h>

#include <vector>

#include "sim/devices/timing.h"

namespace {

TEST(Board, EndlessLoopMarkOfAnUnknownKindEndsTheRunAsCrash) {
  sim::Board board;
  board.endless_pass(static_cast<board_loop>(9));
  ASSERT_TRUE(board.run().ended());
  EXPECT_EQ(sim::outcome_name(board.run().result()->outcome), "crash");
  EXPECT_EQ(board.run().result()->detail, "endless-loop mark of unknown kind 9");
  EXPECT_FALSE(sim::Board::known_loop(0));
  EXPECT_TRUE(sim::Board::known_loop(board_loop_reset));
}

// Time jumps only in a recognised poll loop: the third read in a row of the busy port's status with no other
// device access between moves the clock to the free transmitter; a read-once driver meets a busy port.
TEST(Board, OnlyARecognisedPollOfABusySerialPortMovesTheClock) {
  uint64_t byte_ns = 10 * 1'000'000'000ULL / sim::BoardSettings{}.baud;
  struct Case {
    const char* what;
    bool exact;
    std::vector<bool> reads;  // a status read (true) or a counter read between (false)
    bool ready_after;         // the last read shows the transmitter free
  };
  const Case cases[] = {
      {"one status read leaves the port busy", false, {true}, false},
      {"two status reads in a row", false, {true, true}, false},
      {"the third read in a row jumps and reports busy; the fourth is free", false, {true, true, true, true}, true},
      {"another device access between starts the count again", false, {true, true, false, true, true}, false},
      {"exact polls: no jump however many reads", true, {true, true, true, true, true, true}, false},
  };
  for (const Case& c : cases) {
    sim::BoardSettings settings;
    settings.exact_polls = c.exact;
    sim::Board board(settings);
    board.write(uart_c_data, 1, 'A');
    uint64_t sent = board.clock().now_ns();
    uint32_t status = 0;
    for (bool status_read : c.reads)
      status = status_read ? board.read(uart_c_status, 4) : board.read(timer_counter, 4);
    EXPECT_EQ((status & uart_tx_ready) != 0, c.ready_after) << c.what;
    uint64_t bus_time = c.reads.size() * sim::peripheral_access_ns;
    // After the jump the poll's next read is the first at or after the byte's end, as without the jump.
    uint64_t first_free_read = (byte_ns + sim::peripheral_access_ns - 1) / sim::peripheral_access_ns *
                               sim::peripheral_access_ns;
    EXPECT_EQ(board.clock().now_ns(), sent + (c.ready_after ? first_free_read : bus_time)) << c.what;
    board.write(uart_c_data, 1, 'B');
    EXPECT_EQ(board.run().ended(), !c.ready_after) << c.what << ": the byte meets a busy transmitter";
  }

  // Exact polls: the port is free once its byte time has passed in reads.
  sim::BoardSettings exact;
  exact.exact_polls = true;
  sim::Board board(exact);
  board.write(uart_c_data, 1, 'A');
  uint64_t reads = 0;
  while ((board.read(uart_c_status, 4) & uart_tx_ready) == 0) ++reads;
  EXPECT_EQ(reads, byte_ns / sim::peripheral_access_ns);
  board.write(uart_c_data, 1, 'B');
  EXPECT_EQ(board.port_c().bytes(), "AB");
}

// The board reads the flash array without the chip's full read when no fault is set: values, board time and
// the chip's counters must not tell the two paths apart.
TEST(Board, FlashReadsAreTheSameOnTheQuickAndTheFullPath) {
  sim::BoardSettings with_fault;
  with_fault.flash.faults.push_back(sim::parse_flash_fault("stuck:0x3ffffe:0"));  // a word nobody reads here
  sim::Board quick;
  sim::Board full(with_fault);
  for (sim::Board* board : {&quick, &full})
    for (uint32_t k = 0; k < 64; ++k) board->flash().contents()[0x1000 + k] = static_cast<uint8_t>(k * 37);
  for (uint32_t offset = 0x1000; offset < 0x1040; offset += 2)
    EXPECT_EQ(quick.read(flash_base + offset, 2), full.read(flash_base + offset, 2)) << offset;
  EXPECT_EQ(quick.clock().now_ns(), full.clock().now_ns());
  EXPECT_EQ(quick.flash().counters().reads, full.flash().counters().reads);
  EXPECT_EQ(quick.device_accesses(), full.device_accesses());

  quick.read(flash_base + 1, 2);
  EXPECT_EQ(sim::outcome_name(quick.run().result()->outcome), "bus_error") << "an odd address takes the full path";
}

}  // namespace

namespace {

// A driver that breaks a rule on every cycle for hours of board time must not take the host's memory: the
// log keeps the first violations whole and counts the rest.
TEST(Board, ViolationLogKeepsTheFirstAndCountsTheRest) {
  sim::ViolationLog log;
  EXPECT_TRUE(log.empty());
  for (size_t k = 0; k < sim::kept_violations + 5; ++k)
    log.add({sim::ViolationKind::flash_busy, k, "flash write", 0, ""});
  EXPECT_EQ(log.size(), sim::kept_violations + 5);
  ASSERT_EQ(log.entries().size(), sim::kept_violations);
  EXPECT_EQ(log.entries().back().t_ns, sim::kept_violations - 1);
}

}  // namespace
