// The campaign drawn as a timeline: one self-contained SVG file, text as text, no scripts.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <tuple>

#include "host/version.h"
#include "tools/cut_report/cut_report.h"

namespace flashup {

namespace {

// Lengths are in SVG user units, one per pixel, since the viewBox has the same size as the
// drawing. The plot is 1400 - 150 - 30 = 1220 wide, and the bands, the windows and the time axis
// share it, so one board time has the same x in each of them.
constexpr double width = 1400;
constexpr double left = 150;  // the row labels go left of this
constexpr double right = 30;
constexpr double plot = width - left - right;
constexpr double band_height = 26;

// In the order of next_starts.
constexpr std::array<const char*, 8> class_colours{"#2e7d32", "#1565c0", "#00838f", "#9e9d24",
                                                   "#ef6c00", "#f9a825", "#8e24aa", "#c62828"};
constexpr const char* erase_colour = "#90a4ae";
constexpr const char* program_colour = "#37474f";

// The class's number is the index, so a new class needs its entry at the same position in both
// class_colours and short_texts.
const char* colour(NextStart s) { return class_colours[static_cast<size_t>(s)]; }
// The fills of these two classes are light enough to need black lettering; the other classes get
// white.
bool dark_text(NextStart s) { return s == NextStart::boot_pad_damaged || s == NextStart::second_stage_damaged; }

// The class in a few words, for inside a window's band.
constexpr std::array<const char*, 8> short_texts{"new code",         "old code",       "mixed code",
                                                 "boot pad damaged", "system damaged", "second stage damaged",
                                                 "FPGA damaged",     "does not start"};

// Works character by character, so the ampersand of a replacement is not escaped again. The single
// quote passes through, so an attribute that takes this text must stand in double quotes.
std::string escaped(std::string_view text) {
  std::string out;
  for (char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += ch;
    }
  }
  return out;
}

// A step for the time axis that gives about ten ticks: 1, 2 or 5 times a power of ten.
double tick_step(double total_s) {
  // For 37 s, raw is 3.7 and power is 1: 1 and 2 are too small, so the step is 5 s and the ticks
  // run from 0 to 35.
  double raw = total_s / 10;
  double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0})
    if (m * power >= raw) return m * power;
  // Reached when raw lies above 5 times the power: 70 s gives raw 7 and a step of 10 s.
  return 10 * power;
}

// Collects the elements as text in the order of the calls. SVG paints in that order, so what is
// drawn later covers what came before. The head of the file is not in here, because the height is
// known only at the end.
class Drawing {
 public:
  // At least 1 ns, so that x does not divide by zero for an update that took no time.
  explicit Drawing(uint64_t total_ns) : total_(static_cast<double>(std::max<uint64_t>(total_ns, 1))) {}
  // Maps 0 to the left edge of the plot and the end of the update to its right edge: in a 10 s
  // update, 2.5 s lies at 150 + 1220 / 4 = 455.
  double x(uint64_t ns) const { return left + plot * static_cast<double>(ns) / total_; }
  void rect(double x0, double y, double w, double h, std::string_view fill, std::string_view title = {}) {
    // The least width of 0.6 keeps an operation visible that is far shorter than a pixel of board
    // time.
    out_ += fmt::format(R"(<rect x="{:.2f}" y="{:.1f}" width="{:.2f}" height="{:.1f}" fill="{}")", x0, y,
                        std::max(w, 0.6), h, fill);
    // A title child is what browsers show as the tooltip of the bar; without one the element
    // closes itself.
    out_ += title.empty() ? "/>\n" : fmt::format("><title>{}</title></rect>\n", escaped(title));
  }
  void line(double x0, double y0, double x1, double y1, std::string_view stroke, double w = 1) {
    out_ += fmt::format(R"(<line x1="{:.2f}" y1="{:.1f}" x2="{:.2f}" y2="{:.1f}" stroke="{}" stroke-width="{}"/>)", x0,
                        y0, x1, y1, stroke, w) +
            "\n";
  }
  void text(double x0, double y, std::string_view s, std::string_view anchor = "start", int size = 12,
            std::string_view weight = "normal", std::string_view fill = "#000000") {
    // The text is escaped here, so callers pass it raw; text escaped beforehand would show its
    // entities. The anchor, weight and fill go in unescaped.
    out_ += fmt::format(
                R"(<text x="{:.1f}" y="{:.1f}" text-anchor="{}" font-size="{}" font-weight="{}" fill="{}">{}</text>)",
                x0, y, anchor, size, weight, fill, escaped(s)) +
            "\n";
  }
  // A cut: a triangle pointing down at the band, 8 px wide.
  void mark(double cx, double bottom, std::string_view fill) {
    // The path starts at the tip, 3 below the given bottom, and goes up to the two corners. With
    // the bottom 6 above a band, the tip ends 3 above it.
    out_ += fmt::format(R"(<path d="M{:.2f},{:.1f} l-4,-7 h8 z" fill="{}" stroke="#263238" stroke-width="0.5"/>)", cx,
                        bottom + 3, fill) +
            "\n";
  }
  std::string& out() { return out_; }

 private:
  double total_;
  std::string out_;
};

}  // namespace

std::string xml_escaped(std::string_view text) { return escaped(text); }

// y is the running position: a block draws at it and then moves it down, and its last value
// becomes the height of the file. A block added here must move y by the room it takes, or the next
// one is drawn over it.
std::string campaign_svg(const Campaign& c, const CampaignNames& n) {
  Drawing d(c.update_ns);
  double total_s = static_cast<double>(c.update_ns) / 1e9;
  double y = 30;
  d.text(left, y,
         fmt::format("Power cuts in the update of {} from {}", n.image, n.flash.empty() ? "an erased board" : n.flash),
         "start", 16, "bold");
  y += 20;
  uint64_t dead = c.time_in(NextStart::no_start);
  // The first rerun count includes the shared ones, the number in brackets only those that were
  // run. The share of dead time is set to 0 for an update of no length, which would otherwise
  // divide by zero.
  d.text(left, y,
         fmt::format("{} cuts, {} reruns ({} runs, the rest shared); a cut leaves a board that does not start in "
                     "{:.3f} s of {:.3f} s ({:.1f} %); {} cut{} not recovered",
                     c.cuts.size(), c.full_reruns + c.shared_reruns, c.full_reruns, static_cast<double>(dead) / 1e9,
                     total_s,
                     c.update_ns == 0 ? 0.0 : 100.0 * static_cast<double>(dead) / static_cast<double>(c.update_ns),
                     c.failures(), c.failures() == 1 ? "" : "s"));
  y += 18;
  d.text(left, y,
         fmt::format("timing {}, seed {}; cuts rerun: {} of {} operations ({}); every operation judged, so the "
                     "windows' edges are exact",
                     n.timing, n.seed, c.cuts.size(), c.ops.size(),
                     n.every ? std::string("every one")
                             : fmt::format("every erase, each sector's first and last word, {} more", n.programs)),
         "start", 12);
  if (!c.second.empty()) {
    // --depth 2: the worst recovery run.
    const SecondLevel* worst = &c.second.front();
    // The strict comparison keeps the first of several equally bad runs.
    for (const SecondLevel& sl : c.second)
      if (sl.brick_ns() > worst->brick_ns()) worst = &sl;
    size_t third = 0;
    for (const SecondLevel& sl : c.second) third += sl.third_runs;
    y += 18;
    // first_cut is an index into c.cuts, and that cut's op an index into c.ops; the text thus
    // names the flash operation at which the first cut was made.
    d.text(
        left, y,
        fmt::format("second cuts in {} recovery runs: at most {:.3f} s of one (after {}) leave a board that does not "
                    "start; {} of {} third runs not recovered",
                    c.second.size(), static_cast<double>(worst->brick_ns()) / 1e9,
                    c.ops[c.cuts[worst->first_cut].op].text(), c.second_failures(), third),
        "start", 12);
  }
  // The areas as bands: the flash operations on each, erases and word programs.
  y += 30;
  const std::array<FlashArea, 3> rows{FlashArea::fpga, FlashArea::code, FlashArea::boot};
  // Takes y by reference, so y must stay as it is until the last use of row_y. The area must be
  // one of rows: for another, find gives the end and the result is a fourth band below the boot
  // band. That is why sector7 is turned into boot before the calls. Bands are 26 * 1.3 = 33.8
  // apart.
  auto row_y = [&](FlashArea a) {
    return y + band_height * 1.3 * static_cast<double>(std::ranges::find(rows, a) - rows.begin());
  };
  for (FlashArea a : rows) {
    d.rect(left, row_y(a), plot, band_height, "#eceff1");
    d.text(left - 10, row_y(a) + band_height * 0.65, flash_area_name(a), "end");
  }
  for (size_t i = 0; i < c.ops.size();) {
    size_t j = i;
    // Word programs in a row are one bar; each erase is a bar of its own, a gap between erases back to back.
    while (!c.ops[i].erase && j + 1 < c.ops.size() && !c.ops[j + 1].erase && c.ops[j + 1].area() == c.ops[i].area())
      ++j;
    // Sector 7 shares the boot band. The run above compares the areas before this step, so word
    // programs that pass from one to the other still make two bars.
    FlashArea a = c.ops[i].area() == FlashArea::sector7 ? FlashArea::boot : c.ops[i].area();
    double x0 = d.x(c.ops[i].start_ns);
    std::string title = fmt::format("{} .. {}", c.ops[i].text(), c.ops[j].text());
    double x1 = d.x(c.ops[j].end_ns);
    // The gap is taken from the right end, and only where more than 1 of the bar is left.
    if (c.ops[i].erase && x1 - x0 > 2) x1 -= 1;
    d.rect(x0, row_y(a) + 3, x1 - x0, band_height - 6, c.ops[i].erase ? erase_colour : program_colour, title);
    i = j + 1;
  }
  // Each cut as a mark on the band of its operation, coloured by what the board does next; a cross when the
  // rerun does not recover.
  // One mark per pixel, class and band: a campaign of every cut would otherwise draw a million.
  std::set<std::tuple<long, int, int, bool>> drawn;
  for (const Cut& cut : c.cuts) {
    const FlashOp& op = c.ops[cut.op];
    FlashArea a = op.area() == FlashArea::sector7 ? FlashArea::boot : op.area();
    double cx = d.x(cut.cut_ns), top = row_y(a) - 6;
    // A cut without a rerun is not a failure; it gets its mark but no cross.
    bool failed = cut.rerun_made() && !cut.recovered;
    // The failure is part of the key, so a failed cut is drawn even when a recovered one of the
    // same class already holds the pixel. Cuts at 150.2 and 150.4 both round to 150 and share a
    // mark; one at 150.6 gets its own.
    if (!drawn.emplace(std::lround(cx), static_cast<int>(cut.next()), static_cast<int>(a), failed).second) continue;
    d.mark(cx, top, colour(cut.next()));
    if (failed) {
      d.line(cx - 4, top - 8, cx + 4, top, "#000000", 2);
      d.line(cx - 4, top, cx + 4, top - 8, "#000000", 2);
    }
  }
  // The right side still uses the old y; after this assignment row_y no longer gives the places of
  // the bands.
  y = row_y(rows.back()) + band_height + 20;

  // The windows: board time in which every cut gives the same class, numbered as in the table below.
  d.text(left - 10, y + band_height * 0.65, "next power-on", "end");
  // Far to the left, so that the first window's number is not staggered.
  double last_label = -1e9;
  int stagger = 0;
  for (size_t i = 0; i < c.windows.size(); ++i) {
    const Window& w = c.windows[i];
    // A short window keeps a width of 3 px, drawn over its neighbours; its exact times are in the table below.
    double x0 = d.x(w.start_ns), x1 = std::max(d.x(w.end_ns), x0 + 3);
    d.rect(x0, y, x1 - x0, band_height, colour(w.next()),
           fmt::format("{}: {} ({:.6f} s to {:.6f} s)", i + 1, next_start_text(w.next()),
                       static_cast<double>(w.start_ns) / 1e9, static_cast<double>(w.end_ns) / 1e9));
    double mid = (x0 + x1) / 2;
    std::string inside = short_texts[static_cast<size_t>(w.next())];
    // The width of the text is estimated at 6.2 per character, plus 12 of margin: "new code" needs
    // more than 61.6. In a narrower window the class shows by colour and tooltip.
    if (x1 - x0 > 6.2 * static_cast<double>(inside.size()) + 12)
      d.text(mid, y + band_height * 0.65, inside, "middle", 11, "bold", dark_text(w.next()) ? "#000000" : "#ffffff");
    // Each number closer than 22 to the one before goes a row lower, and a wider distance starts
    // again at the top. Middles at 200, 210 and 240 give 0, 1 and 0.
    stagger = mid - last_label < 22 ? stagger + 1 : 0;
    last_label = mid;
    double label_y = y + band_height + 14 + 13 * stagger;
    d.line(mid, y + band_height, mid, label_y - 10, "#607d8b");
    d.text(mid, label_y, fmt::format("{}", i + 1), "middle", 11, "bold");
  }
  // The axis lies at the baseline of a number staggered by 3, which is 26 + 14 + 39 = 79 below the
  // top of the windows.
  y += band_height + 14 + 13 * 3;

  // The time axis.
  double step = tick_step(total_s);
  d.line(left, y, left + plot, y, "#000000");
  // The small tolerance keeps a tick at the very end of the update when the repeated additions
  // round slightly above it.
  for (double t = 0; t <= total_s + 1e-9; t += step) {
    double tx = d.x(static_cast<uint64_t>(t * 1e9));
    d.line(tx, y, tx, y + 5, "#000000");
    d.text(tx, y + 18, fmt::format("{:g}", t), "middle", 11);
  }
  d.text(left + plot, y + 34, "board time (s)", "end", 11);
  y += 56;

  // The legend: every colour of the drawing.
  d.text(left, y, "Legend", "start", 13, "bold");
  y += 8;
  double lx = left;
  // Places one legend entry and moves lx past it, going to a new row when the estimated width
  // would cross the right margin. "sector erase" has 12 characters and takes 28 + 79.2 = 107.2, so
  // the next entry starts at 257.2. A new row also moves y, so what follows stays below the
  // legend.
  auto key = [&](const char* fill, std::string_view label) {
    if (lx + 28 + 6.6 * static_cast<double>(label.size()) > width - right) {
      lx = left;
      y += 22;
    }
    d.rect(lx, y, 14, 14, fill);
    d.text(lx + 20, y + 11, label);
    lx += 28 + 6.6 * static_cast<double>(label.size());
  };
  key(erase_colour, "sector erase");
  key(program_colour, "word programs");
  y += 22;
  lx = left;
  for (NextStart s : next_starts) key(colour(s), next_start_text(s));
  y += 22;
  lx = left;
  d.text(lx, y + 11,
         "Marks above a band: the cuts, in the colour of the next power-on (one per pixel and class); a "
         "black cross: the rerun does not leave the flash of an uncut update.");
  y += 18;
  d.text(lx, y + 11,
         "holds: boot loader (p: zero pad damaged), FPGA, .uboot .linux .rom .info; n new, o old, x damaged, "
         "v another valid FPGA image. The boot loader is intact when its data are one release's.");
  y += 34;

  // The table of windows.
  d.text(left, y, "Windows", "start", 13, "bold");
  y += 18;
  const std::array<double, 6> cols{left, left + 40, left + 270, left + 370, left + 700, left + 780};
  const std::array<const char*, 6> heads{"#", "board time (s)", "holds", "next power-on", "cuts", "rerun"};
  for (size_t k = 0; k < cols.size(); ++k) d.text(cols[k], y, heads[k], "start", 12, "bold");
  for (size_t i = 0; i < c.windows.size(); ++i) {
    const Window& w = c.windows[i];
    y += 17;
    // A rectangle's y is its top but a text's y is its baseline, so the swatch starts 10 higher to
    // stand beside the row.
    d.rect(cols[0] - 18, y - 10, 12, 12, colour(w.next()));
    d.text(cols[0], y, fmt::format("{}", i + 1));
    d.text(cols[1], y,
           fmt::format("{:.6f} .. {:.6f}", static_cast<double>(w.start_ns) / 1e9, static_cast<double>(w.end_ns) / 1e9));
    d.text(cols[2], y, w.state.letters());
    d.text(cols[3], y, next_start_text(w.next()));
    // end_cut is one past the window's last cut, so the difference is the count and equal values
    // mean no cut in the window.
    d.text(cols[4], y, fmt::format("{}", w.end_cut - w.first_cut));
    // Without reruns, a dash means that the window has no cuts, while the longer text means that
    // it has cuts but none was rerun. With 5 reruns of which 3 recovered, the cell says 2 of 5.
    d.text(cols[5], y,
           w.reruns == 0             ? std::string(w.first_cut == w.end_cut ? "-" : "not run: the board does not start")
           : w.recovered == w.reruns ? fmt::format("all {} recover", w.reruns)
                                     : fmt::format("{} of {} NOT RECOVERED", w.reruns - w.recovered, w.reruns));
  }
  y += 24;

  // Written last because the height is the final y. The image name and the version are escaped
  // here as they do not pass through Drawing::text; the collected elements are markup already and
  // must go in as they are.
  return fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<svg xmlns="http://www.w3.org/2000/svg" width="{:.0f}" height="{:.0f}" viewBox="0 0 {:.0f} {:.0f}" font-family="sans-serif">
<title>Power cuts in the update of {}</title>
<desc>flashup {}</desc>
<rect width="100%" height="100%" fill="#ffffff"/>
{}</svg>
)",
                     width, y, width, y, escaped(n.image), escaped(flashup::tool_version()), d.out());
}

}  // namespace flashup
