// Several campaigns of one update image: one per old board and timing profile, and a table that sets them side by
// side (how long a cut leaves the board dead, the windows, the cuts not recovered).
#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "tools/power_cut/cut_campaign.h"
#include "tools/cut_report/cut_report.h"

namespace flashup {

// One campaign of a matrix and what its row shows.
struct MatrixEntry {
  const Campaign* campaign = nullptr;
  CampaignNames names;
  nlohmann::json inputs;  // the campaign's report inputs (power_cut_inputs): its timing profile among them
};

std::string matrix_text(std::span<const MatrixEntry> rows);  // every campaign's table, then the summary table
// {"image", "matrix": [row...], "campaigns": [report...]}: each campaign's report as a single run writes it.
nlohmann::json matrix_json(std::span<const MatrixEntry> rows);
std::string matrix_svg(std::span<const MatrixEntry> rows);  // every campaign's timeline, one under the other

}  // namespace flashup
