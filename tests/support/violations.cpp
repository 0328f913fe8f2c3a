/*
 * Gives one verdict for a board in memory and for a JSON report, so a test can check either in the
 * same way. A failure carries the number of broken rules and the text of the first.
 */
#include "tests/support/violations.h"

namespace testutil {

::testing::AssertionResult no_violations(const sim::Board& board) {
  const auto& all = board.run().violations().entries();
  if (all.empty()) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  failure << all.size() << " device rule(s) broken, the first: " << sim::violation_text(all.front());
  return failure;
}

::testing::AssertionResult no_violations(const nlohmann::json& report) {
  // Without this check a report that lacks the list could pass for one with no violations.
  if (!report.contains("violations")) return ::testing::AssertionFailure() << "the report has no violations list";
  const auto& all = report["violations"];
  if (all.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << all.size() << " device rule(s) broken, the first: " << all[0].dump();
}

}  // namespace testutil
