/*
 * Runs the check-report script on the report; a nonzero exit status gives a non-empty text even
 * when the script printed nothing, so empty means valid.
 */
#include "tests/support/report_schema.h"

#include <fstream>

#include "tests/support/tool_run.h"

namespace fixture {

std::string schema_errors(const nlohmann::json& report) {
  ScratchDir dir("schema");
  auto path = dir.path() / "report.json";
  // The temporary stream closes at the end of this statement, so the script finds the whole
  // report.
  std::ofstream(path) << report.dump();
  ToolResult r = run_tool({std::string(FLASHUP_SOURCE_DIR) + "/scripts/check-report", path.string()});
  if (r.status == 0) return "";
  return r.out + r.err + (r.out.empty() && r.err.empty() ? "check-report failed" : "");
}

}  // namespace fixture
