// A power cut anywhere in an update loses nothing for good: the next update of the same board,
// without a cut, leaves the flash exactly as an update that was never cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "board/address_map.h"
#include "sim/board/simulated_board.h"
#include "sim/nor/flash_fault_syntax.h"
#include "sim/engines/host_engine.h"
#include "tests/support/budget.h"
#include "tests/support/byte_compare.h"
#include "tests/support/elf_fixture.h"
#include "tests/support/violations.h"

namespace {

// Every area of this image is written: FPGA sector, three code sectors, the seven boot sectors.
std::vector<uint8_t> small_image() {
  fixture::UpdatePayload sizes{.boot = 0x3000, .fpga = 0x400, .uboot = 0x800, .linux_ = 0x14000, .rom = 0x200};
  return fixture::build_elf({.sections = fixture::update_sections(sizes)}).bytes;
}

// A board whose flash holds an older update, so that every area is erased before it is written.
std::vector<uint8_t> old_flash() {
  std::vector<uint8_t> flash = fixture::pattern(sim::flash_size, 99);
  std::fill(flash.begin() + 0x300000, flash.end(), 0xFF);  // the end of the flash was never used
  return flash;
}

struct Update {
  sim::RunEnd end;
  std::vector<uint8_t> flash;
  sim::FlashCounters counters;
};

Update update(const std::vector<uint8_t>& image, const std::vector<uint8_t>& flash,
              std::vector<sim::FlashFault> faults = {}, uint64_t seed = 1) {
  sim::BoardSettings settings = fixture::budgeted(fixture::update_run_s);
  settings.flash.faults = std::move(faults);
  settings.flash.seed = seed;
  sim::Board board(settings);
  std::copy(flash.begin(), flash.end(), board.flash().contents().begin());
  board.load(default_image_addr, image);
  Update u{sim::run_program(board, default_image_addr), {}, board.flash().counters()};
  EXPECT_TRUE(testutil::no_violations(board)) << "before the cut, if any";
  u.flash.assign(board.flash().contents().begin(), board.flash().contents().end());
  return u;
}

TEST(PowerCut, NextUpdateAfterACutAnywhereLeavesTheSameFlash) {
  const std::vector<uint8_t> image = small_image();
  const Update clean = update(image, old_flash());
  ASSERT_EQ(clean.end.outcome, sim::Outcome::code_ok) << clean.end.detail;
  const uint64_t erases = clean.counters.erase_commands;
  const uint64_t programs = clean.counters.word_programs;
  ASSERT_GT(erases, 10u);

  // Cuts during erases and programs spread evenly over the whole run (FPGA, code and boot areas), the first
  // and the last of each included, and during the 2nd, 4th, 8th, ... program, which fall inside the
  // header and the data of the FPGA section.
  std::vector<sim::FlashFault> cuts;
  constexpr uint64_t cuts_per_kind = 16;
  for (auto [kind, total] : {std::pair{sim::FlashFaultKind::cut_in_erase, erases},
                             std::pair{sim::FlashFaultKind::cut_in_program, programs}}) {
    for (uint64_t i = 0; i < cuts_per_kind; ++i)
      cuts.push_back({kind, 0, static_cast<uint32_t>(1 + (total - 1) * i / (cuts_per_kind - 1))});
  }
  for (uint64_t n = 2; n < programs; n *= 2)
    cuts.push_back({sim::FlashFaultKind::cut_in_program, 0, static_cast<uint32_t>(n)});

  for (const auto& cut : cuts) {
    SCOPED_TRACE(sim::flash_fault_text(cut));
    const Update cut_run = update(image, old_flash(), {cut}, cut.count);
    ASSERT_EQ(cut_run.end.outcome, sim::Outcome::power_cut) << cut_run.end.detail;
    const Update next = update(image, cut_run.flash);
    ASSERT_EQ(next.end.outcome, sim::Outcome::code_ok) << next.end.detail;
    EXPECT_TRUE(fixture::same_bytes(next.flash, clean.flash));
  }
}

}  // namespace
