// A campaign split over processes or machines: each shard runs its part of the plan's cuts and writes a part
// file; merging checks that the parts belong to one campaign and cover its plan exactly once, and gives back the
// campaign an unsharded run gives (apart from host times).
#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/power_cut/cut_campaign.h"
#include "tools/power_cut/cut_report.h"

namespace flashup {

Shard parse_shard(std::string_view text, std::string_view option);  // "K/N", 1 <= K <= N; UsageError otherwise
std::string shard_text(Shard s);                                    // "K/N"

// What makes two runs parts of the same campaign: the inputs' bytes and every option that changes a result.
struct CampaignIdentity {
  std::string image_sha256;
  std::string flash_sha256;
  nlohmann::json options;  // an object; compared whole
};
CampaignIdentity campaign_identity(std::span<const uint8_t> image, std::span<const uint8_t> flash,
                                   nlohmann::json options);

// A shard's results with everything merging needs: the uncut run, the whole plan and the shard's cuts.
struct CampaignPart {
  CampaignIdentity identity;
  CampaignNames names;
  Shard shard;
  Campaign campaign;        // its cuts are the shard's; operations and the uncut run are the whole campaign's
  nlohmann::json inputs;    // the report's inputs, as power_cut_inputs gives them
  size_t plan_cuts = 0;     // the cuts of the whole plan
  std::string plan_sha256;  // of the plan's ops indices: parts of one campaign have the same
};
CampaignPart make_part(CampaignIdentity identity, CampaignNames names, Shard shard, Campaign campaign,
                       nlohmann::json inputs);

// A part file's contents: the shard and its part of each campaign (one, or one per row of a matrix).
nlohmann::json part_file_json(std::span<const CampaignPart> campaigns);
// Reads a part file's contents; std::runtime_error naming `file` and what is wrong.
std::vector<CampaignPart> read_part_file(const nlohmann::json& j, std::string_view file);

// The campaigns of the part files `files` (same order; each file holds the same campaigns in the same order).
// std::runtime_error when they do not belong together (another image, board, option or plan, another number of
// campaigns), when a shard is missing or given twice, or when a part does not hold exactly its shard's cuts.
// The merged host time is the parts' sum; the names and jobs are the first file's.
std::vector<CampaignPart> merge_part_files(std::vector<std::vector<CampaignPart>> parts,
                                           std::span<const std::string> files);

}  // namespace flashup
