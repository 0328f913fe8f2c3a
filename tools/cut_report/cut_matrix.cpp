/*
 * Renders a set of finished campaigns side by side as text, JSON and SVG. Each function walks the
 * rows in the given order and reuses the single-campaign renderer for the detail, adding only the
 * summary or the layout around it. The rows are views: each campaign pointer has to be non-null
 * and stay valid during the call. The image name is taken from the first row, so all rows should
 * belong to one image.
 */
#include "tools/cut_report/cut_matrix.h"

#include "host/json_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <regex>

namespace flashup {

namespace {

double s_of(uint64_t ns) { return static_cast<double>(ns) / 1e9; }

// An empty whole gives 0 instead of a NaN, which JSON cannot hold.
double share(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0 : static_cast<double>(part) / static_cast<double>(whole);
}

size_t reruns_of(const Campaign& c) { return c.full_reruns + c.shared_reruns; }

// A missing key gives an empty string, but inputs has to be a JSON object: value() throws on any
// other type, null included.
std::string timing_of(const MatrixEntry& e) { return e.inputs.value("timing", ""); }

std::string row_title(const MatrixEntry& e) {
  return fmt::format("{} from {}, {} timing", e.names.image, e.names.flash, timing_of(e));
}

}  // namespace

std::string matrix_text(std::span<const MatrixEntry> rows) {
  std::string out;
  for (size_t i = 0; i < rows.size(); ++i)
    out += fmt::format("=== campaign {} of {}: {}\n", i + 1, rows.size(), row_title(rows[i])) +
           campaign_text(*rows[i].campaign, rows[i].names) + "\n";
  out += fmt::format("{} campaigns of {}\n", rows.size(), rows.empty() ? "" : rows.front().names.image);
  out += fmt::format("{:>3}  {:<28}  {:<8}  {:>10}  {:>21}  {:>7}  {:>7}  {:>7}  {:>13}\n", "#", "old board", "timing",
                     "update", "does not start", "windows", "cuts", "reruns", "not recovered");
  for (size_t i = 0; i < rows.size(); ++i) {
    const Campaign& c = *rows[i].campaign;
    uint64_t dead = c.time_in(NextStart::no_start);
    std::string board = rows[i].names.flash;
    // Keeps the end of a long name, where paths usually differ: ".." and the last 26 characters
    // fill the 28 of the column exactly.
    if (board.size() > 28) board = ".." + board.substr(board.size() - 26);
    out += fmt::format("{:>3}  {:<28}  {:<8}  {:>8.3f} s  {:>9.4f} s ({:>5.1f} %)  {:>7}  {:>7}  {:>7}  {:>13}\n",
                       i + 1, board, timing_of(rows[i]), s_of(c.update_ns), s_of(dead), 100 * share(dead, c.update_ns),
                       c.windows.size(), c.cuts.size(), reruns_of(c), c.failures());
  }
  return out;
}

nlohmann::json matrix_json(std::span<const MatrixEntry> rows) {
  nlohmann::json table = nlohmann::json::array();
  nlohmann::json campaigns = nlohmann::json::array();
  for (const MatrixEntry& e : rows) {
    const Campaign& c = *e.campaign;
    table.push_back({{"flash", e.names.flash},
                     {"timing", timing_of(e)},
                     {"update_board_s", s_of(c.update_ns)},
                     {"no_start_board_s", s_of(c.time_in(NextStart::no_start))},
                     {"no_start_share", share(c.time_in(NextStart::no_start), c.update_ns)},
                     {"windows", c.windows.size()},
                     {"cuts", c.cuts.size()},
                     {"reruns", reruns_of(c)},
                     {"failures", c.failures()},
                     {"uncut_ok", c.uncut_ok()}});
    campaigns.push_back(power_cut_report(c, e.names, e.inputs));
  }
  // True for an empty matrix as well, since all_of finds nothing that fails.
  bool ok = std::ranges::all_of(rows, [](const MatrixEntry& e) { return campaign_ok(*e.campaign); });
  nlohmann::json j = report_head("power_cut_matrix", ok);
  j.update({{"image", rows.empty() ? "" : rows.front().names.image}, {"matrix", table}, {"campaigns", campaigns}});
  return j;
}

std::string matrix_svg(std::span<const MatrixEntry> rows) {
  // Each campaign's drawing as it is, nested at its place below the one before.
  const std::regex size(R"x(<svg [^>]*width="([0-9]+)" height="([0-9]+)")x");
  std::string body;
  double y = 0, width = 0;
  for (const MatrixEntry& e : rows) {
    std::string drawing = campaign_svg(*e.campaign, e.names);
    // Drops whatever precedes the root element, since an XML declaration may not appear inside
    // another document. The drawing has to contain "<svg": otherwise nothing is left and the
    // substr(4) below throws.
    drawing.erase(0, drawing.find("<svg"));
    std::smatch m;
    std::regex_search(drawing, m, size);
    // If the size is not found, both count as 0 and the next campaign moves down only by the
    // title's band.
    double w = m.empty() ? 0 : std::stod(m[1]), h = m.empty() ? 0 : std::stod(m[2]);
    body += fmt::format("<text x=\"20\" y=\"{:.0f}\" font-size=\"15\" font-weight=\"bold\">{}</text>\n", y + 24,
                        xml_escaped(row_title(e)));
    // The opening "<svg" is replaced by one that carries a position; the drawing's own attributes
    // follow unchanged.
    body += fmt::format("<svg x=\"0\" y=\"{:.0f}\"", y + 34) + drawing.substr(4);
    // Each campaign takes 34 units for its title plus its height. Heights of 200 and 300 put the
    // drawings at 34 and 268, and the page is 568 high.
    y += 34 + h;
    width = std::max(width, w);
  }
  return fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<svg xmlns="http://www.w3.org/2000/svg" width="{0:.0f}" height="{1:.0f}" viewBox="0 0 {0:.0f} {1:.0f}" font-family="sans-serif">
<title>Power cuts: {2} campaigns</title>
<rect width="100%" height="100%" fill="#ffffff"/>
{3}</svg>
)",
                     width, y, rows.size(), body);
}

}  // namespace flashup
