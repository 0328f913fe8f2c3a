// The results of a power-cut campaign: the table of windows, the JSON report and the timeline drawing.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "tools/power_cut/cut_campaign.h"

namespace flashup {

// How the campaign was started, for the report and for the commands that reproduce a cut.
struct CampaignNames {
  std::string image;          // the update image as the user named it
  std::string flash;          // the board's flash before the update; empty: an erased board
  uint64_t seed = 1;
  unsigned jobs = 1;
  std::string timing = "typical";
  uint32_t programs = 1000;
  bool every = false;
  uint32_t verify = 0;
};

std::string reproduce_command(const Campaign& c, const Cut& cut, const CampaignNames& names);  // shell line
std::string campaign_text(const Campaign& c, const CampaignNames& names);     // the table and totals for stdout
nlohmann::json campaign_json(const Campaign& c, const CampaignNames& names);  // everything the campaign found
// The report's "inputs": the files with their SHA-256, the engine, the timing profile and the options.
nlohmann::json power_cut_inputs(const CampaignNames& names, const CampaignSetup& setup);
// The report of --report (docs/schema/power_cut.json): its head, the inputs and campaign_json; ok when the uncut
// update leaves the new release, every rerun recovers and every check agrees.
nlohmann::json power_cut_report(const Campaign& c, const CampaignNames& names, const nlohmann::json& inputs);
nlohmann::json power_cut_report(const Campaign& c, const CampaignNames& names,
                                const CampaignSetup& setup);                  // with power_cut_inputs of the setup
bool campaign_ok(const Campaign& c);  // the uncut update leaves the new release, all reruns recover, checks agree
std::string campaign_svg(const Campaign& c, const CampaignNames& names);      // the timeline, for --svg
std::string xml_escaped(std::string_view text);  // text as it goes inside an SVG element or attribute

}  // namespace flashup
