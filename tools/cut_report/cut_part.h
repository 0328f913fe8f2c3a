// A campaign split over processes or machines, and its parts put back together.
//
// Every part runs the uncut update and judges every cut, as a whole campaign does, but reruns only the cuts its
// shard holds. Its part file (docs/schema/power_cut_part.json) carries, for each campaign (one, or each row of a
// matrix): the report's inputs, what does not depend on the shard (the operations without their data, the
// judged cuts, the windows) and the verdicts of the reruns it made with their run identities. Merging checks that
// the parts belong to one campaign and cover its reruns exactly once, and gives back the campaign an unsharded
// run gives: which reruns ran in full and which shared follow from the run identities, whatever shard made them.
#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/cut_report/cut_report.h"
#include "tools/power_cut/cut_campaign.h"

namespace flashup {

// "K/N", K from 1 to N, as Shard{K-1, N}; UsageError naming the option otherwise.
Shard parse_shard(std::string_view text, std::string_view option);
std::string shard_text(Shard s);  // "K/N", K from 1

// One campaign's results with its names and report inputs: of one shard's part, or of the merged parts.
struct CampaignPart {
  Campaign campaign;
  CampaignNames names;
  nlohmann::json inputs;  // as power_cut_inputs gives them
};

// A shard's part file: its head (ok when the shard's reruns recover), the shard and its part of each campaign.
nlohmann::json part_file_json(Shard shard, std::span<const CampaignPart> campaigns);

// The campaigns that part files merge to, row by row. `files` names each part for messages. std::runtime_error
// "FILE: what is wrong" when a part is not one, is damaged, or does not belong with the first (another tool
// version, image, board, option, number of campaigns or of shards, another uncut run or plan of cuts), when a
// shard is given twice or is missing, or when a part does not hold exactly its shard's reruns. Host seconds are
// the parts' sums (the uncut run's, the first part's); the names and inputs are the first part's.
std::vector<CampaignPart> merge_part_files(std::span<const nlohmann::json> parts, std::span<const std::string> files);

}  // namespace flashup
