// What a run's report and summary say about the device rules it broke, and the verdict they give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "panel/lcd.h"
#include "panel/panel_bus.h"
#include "sim/board/simulated_board.h"
#include "sim/engines/host_engine.h"
#include "host/json_report.h"
#include "tests/support/report_schema.h"
#include "tools/run/run_report.h"
#include "tests/support/budget.h"

namespace {

// The facts are filled in by hand with code_ok, although the call itself ended as returned, so the
// failing verdict can only come from the violation the board recorded. The board must therefore be
// the one the call ran on.
TEST(RunReport, ALostDisplayByteFailsARunThatReachedCodeOk) {
  sim::reset_program_state();
  sim::Board board(fixture::budgeted(fixture::short_run_s));
  uint64_t sent = 0;
  sim::RunEnd end = sim::run_call(board, [&board, &sent] {
    lcd_init();
    panel_cycle(panel_lcd_instruction, 0x01);  // clear, without its wait
    // Taken between the two bus cycles, in nanoseconds of board time, so it is a lower bound for
    // when the character can arrive.
    sent = board.clock().now_ns();
    panel_cycle(panel_lcd_data, 'A');
    return 0u;
  });
  ASSERT_EQ(end.outcome, sim::Outcome::returned) << end.detail;
  flashup::RunFacts facts;
  facts.end = {sim::Outcome::code_ok, {}, 0};
  facts.image_sha256 = flashup::sha256_hex({});
  facts.budget_s = 1;
  EXPECT_FALSE(flashup::run_passed(board, facts));

  nlohmann::json r = flashup::run_report(board, facts);
  EXPECT_EQ(fixture::schema_errors(r), "");
  EXPECT_EQ(r["ok"], false) << "a violation fails the run";
  ASSERT_EQ(r["violations"].size(), 1u) << r["violations"].dump();
  const nlohmann::json& v = r["violations"][0];
  EXPECT_EQ(v["kind"], "display_busy");
  EXPECT_EQ(v["target"], "display data 0x41 'A'");
  EXPECT_EQ(v["address"], "0x00000000") << "the address counter the character was meant for";
  // The report gives seconds and the clock nanoseconds, hence the division by 1e9; the window
  // allowed after sent is 50 microseconds.
  double t = v["t_s"].get<double>();
  EXPECT_GT(t, static_cast<double>(sent) / 1e9);
  EXPECT_LT(t, static_cast<double>(sent) / 1e9 + 50e-6) << "the byte arrives within its bus cycle";
  EXPECT_NE(v["expected"].get<std::string>().find("after it took display instruction 0x01"), std::string::npos);

  std::string summary = flashup::run_summary(board, facts);
  EXPECT_NE(summary.find("violations  1 device rules broken:\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("display_busy: display data 0x41 'A' at 0x00000000"), std::string::npos) << summary;
}

// The same board, without violations, is judged with two outcomes, so the verdict follows the
// outcome alone here. The loop ends on halt, and the two checks after it therefore read the report
// and summary of a halted run.
TEST(RunReport, ARunWithoutViolationsPassesWhenItReachedCodeOk) {
  sim::reset_program_state();
  sim::Board board(fixture::budgeted(fixture::short_run_s));
  sim::run_call(board, [] {
    lcd_init();
    lcd_show("CODE OK         ", lcd_text_length);
    return 0u;
  });
  flashup::RunFacts facts;
  for (sim::Outcome outcome : {sim::Outcome::code_ok, sim::Outcome::halt}) {
    facts.end = {outcome, {}, 0};
    EXPECT_EQ(flashup::run_passed(board, facts), outcome == sim::Outcome::code_ok);
  }
  // The key must hold an empty array: a missing key would read as null here and fail the
  // comparison.
  EXPECT_EQ(flashup::run_report(board, facts)["violations"], nlohmann::json::array());
  EXPECT_NE(flashup::run_summary(board, facts).find("violations  0\n"), std::string::npos);
}

// No program runs on this board; only the error code in the facts changes. A code without a name,
// such as 7, is "unknown" in the report but stands bare in the summary, and so does 0 although it
// has a name. The line end in each expected text makes the search fail if anything follows the
// number.
TEST(RunReport, ErrorCodesAreNamedFromTheProgramsTable) {
  sim::reset_program_state();
  sim::Board board;
  flashup::RunFacts facts;
  facts.end = {sim::Outcome::halt, {}, 0};
  struct Case {
    uint32_t code;
    std::string name, summary_line;
  };
  for (const Case& c :
       std::vector<Case>{{24, "sector erase failed", "error code  24 (sector erase failed)\n"},
                         {4, "flash chip not identified", "error code  4 (flash chip not identified)\n"},
                         {7, "unknown", "error code  7\n"},
                         {0, "no error", "error code  0\n"}}) {
    facts.error_code = c.code;
    EXPECT_EQ(flashup::run_report(board, facts)["error_name"], c.name);
    std::string summary = flashup::run_summary(board, facts);
    EXPECT_NE(summary.find(c.summary_line), std::string::npos) << summary;
  }
}

}  // namespace
