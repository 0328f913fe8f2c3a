/*
 * Returns an empty string whatever campaign and names it gets.
 */
#include "tools/power_cut_report.h"

namespace flashup {

std::string campaign_svg(const Campaign&, const CampaignNames&) { return {}; }

}  // namespace flashup
