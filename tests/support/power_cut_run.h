// `flashup power-cut` run from tests on a small image over an older board, and its outputs compared byte for
// byte apart from the host times no two runs share and the choice of the reruns that run in full.
#pragma once

#include <string>
#include <vector>

#include "tests/support/tool_run.h"
#include "tools/power_cut/cut_campaign.h"

namespace testutil {

// A campaign of the small update image over the board before it (fixture::campaign_image, campaign_old_flash),
// 4 processes at a time.
flashup::CampaignSetup small_campaign(uint32_t programs);

// A small update image and two older boards in a scratch folder.
struct CampaignFiles {
  fixture::ScratchDir dir{"power-cut-run"};
  std::string image;
  std::string flash;   // the release before, with code in sector 9 as well
  std::string flash2;  // another release before, with a smaller code area
  CampaignFiles();
  std::string at(const std::string& name) const { return (dir.path() / name).string(); }
};

// flashup power-cut IMAGE --flash FLASH --programs 5 -j 3 --quiet MORE... (FLASH: f.flash unless given); MORE may
// add further --flash.
fixture::ToolResult power_cut(const CampaignFiles& f, const std::vector<std::string>& more, std::string flash = {});
fixture::ToolResult power_cut_merge(const std::vector<std::string>& args);  // flashup power-cut merge ARGS...

std::string file_text(const std::string& path);                  // the whole file; empty when it cannot be read
std::string report_without_host_times(const std::string& text);  // a report, host seconds and rerun kinds blanked
std::string table_without_host_times(const std::string& table);  // power-cut's stdout, its host seconds blanked

}  // namespace testutil
