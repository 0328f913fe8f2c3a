/*
 * Renders a finished campaign as text for a terminal and as JSON, without altering it.
 * campaign_text() and campaign_json() draw on the same counts, class times and windows, and both
 * give each failed cut the shell command from reproduce_command(). power_cut_report() puts a head
 * and the run's inputs before the campaign's JSON. Times are held in nanoseconds and leave here in
 * seconds. Operation and cut ranges are half-open, so the last member is at end - 1 and an empty
 * range must be caught before it is indexed.
 */
#include "tools/power_cut/cut_report.h"

#include <fmt/format.h>

#include <algorithm>

#include "host/json_report.h"

namespace flashup {

namespace {

double s_of(uint64_t ns) { return static_cast<double>(ns) / 1e9; }

// In percent: 1 of 4 gives 25. An update of no length gives 0 instead of a division by zero; the
// JSON divides the result by 100 to get a fraction.
double share(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

size_t count_erases(const Campaign& c, size_t first, size_t end) {
  return static_cast<size_t>(std::count_if(c.ops.begin() + static_cast<std::ptrdiff_t>(first),
                                           c.ops.begin() + static_cast<std::ptrdiff_t>(end),
                                           [](const FlashOp& op) { return op.erase; }));
}

std::string ops_text(const Campaign& c, const Window& w) {
  // Must come first: an empty window has no first operation, and end_op - 1 would name one outside
  // it.
  if (w.first_op >= w.end_op) return "none";
  size_t erases = count_erases(c, w.first_op, w.end_op);
  // What is not an erase is a program: operations [10, 15) with one erase read "1 erase, 4
  // programs".
  size_t programs = w.end_op - w.first_op - erases;
  return fmt::format("{} .. {} ({} erase{}, {} program{})", c.ops[w.first_op].text(), c.ops[w.end_op - 1].text(),
                     erases, erases == 1 ? "" : "s", programs, programs == 1 ? "" : "s");
}

std::string rerun_text(const Window& w) {
  size_t cuts = w.end_cut - w.first_cut;
  // A dash means the window had no cuts at all; "not run" means it had cuts but none was followed
  // by a second update.
  if (w.reruns == 0) return cuts == 0 ? "-" : "not run";
  if (w.recovered == w.reruns) return fmt::format("all {} recover", w.reruns);
  // Counts the failures, not the successes: 5 reruns with 3 recovered give "NOT RECOVERED (2 of
  // 5)".
  return fmt::format("NOT RECOVERED ({} of {})", w.reruns - w.recovered, w.reruns);
}

std::string quoted(const std::string& text) {
  if (text.find_first_of(" '\"\\$`") == std::string::npos) return text;
  std::string out = "'";
  // Nothing can be escaped inside single quotes in a shell, so a quote closes the string, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'.
  for (char ch : text) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

nlohmann::json op_json(const FlashOp& op) {
  return {{"kind", op.erase ? "erase" : "program"}, {"number", op.number}, {"offset", op.offset},
          {"sector", op.sector()}, {"area", flash_area_name(op.area())}, {"start_s", s_of(op.start_ns)}};
}

}  // namespace

std::string reproduce_command(const Campaign& c, const Cut& cut, const CampaignNames& n) {
  const FlashOp& op = c.ops[cut.op];
  // Works on a copy, as the first run changes the flash it is given. The first run stops at the
  // fault, and the second updates what it left in the same cut.bin. They are joined by a
  // semicolon, so the second starts even when the first reports failure.
  return fmt::format("cp {flash} cut.bin && flashup run {image} --flash cut.bin --fault {fault} --seed {seed} --quiet; "
                     "flashup run {image} --flash cut.bin",
                     fmt::arg("flash", quoted(n.flash)), fmt::arg("image", quoted(n.image)),
                     fmt::arg("fault", op.fault()), fmt::arg("seed", cut.seed));
}

std::string campaign_text(const Campaign& c, const CampaignNames& n) {
  // A cut belongs to the operation it interrupts, so its kind is looked up there; the cuts in
  // programs follow by subtraction.
  size_t erase_cuts =
      static_cast<size_t>(std::ranges::count_if(c.cuts, [&](const Cut& k) { return c.ops[k.op].erase; }));
  size_t erases = count_erases(c, 0, c.ops.size());
  size_t reruns = static_cast<size_t>(std::ranges::count_if(c.cuts, [](const Cut& k) { return k.rerun; }));
  std::string out = fmt::format(
      "power cuts in the update of {} from {}\n"
      "  {} cuts: {} of {} sector erases, {} of {} word programs; seed {}\n"
      "  {} runs: two uncut, {} cut (each forked from the second uncut one at its cut), {} reruns; {} at a time\n"
      "  {:.1f} s here; one uncut run {:.2f} s; the update takes {:.3f} s on the board\n\n",
      n.image, n.flash, c.cuts.size(), erase_cuts, erases, c.cuts.size() - erase_cuts, c.ops.size() - erases, n.seed,
      c.runs, c.cuts.size(), reruns, n.jobs, c.host_s, c.run_s, s_of(c.update_ns));
  // The widths here and in the row format below must change together, or the headings no longer
  // stand over their columns.
  out += fmt::format("{:>3}  {:>9}  {:>9}  {:>9}  {:<46}  {:>5}  {:<20}  {}\n", "#", "from (s)", "to (s)", "length",
                     "next power-on", "cuts", "rerun", "operations");
  for (size_t i = 0; i < c.windows.size(); ++i) {
    const Window& w = c.windows[i];
    out += fmt::format("{:>3}  {:>9.4f}  {:>9.4f}  {:>9.4f}  {:<46}  {:>5}  {:<20}  {}\n", i + 1, s_of(w.start_ns),
                       s_of(w.end_ns), s_of(w.end_ns - w.start_ns), next_start_text(w.next), w.end_cut - w.first_cut,
                       rerun_text(w), ops_text(c, w));
  }
  out += "\nboard time in each class:\n";
  for (NextStart s : next_starts) {
    uint64_t t = c.time_in(s);
    // Classes the update never passes through are left out here, whereas the JSON lists them with
    // zero time.
    if (t > 0)
      out += fmt::format("  {:<46}  {:>9.4f} s  {:5.1f} %\n", next_start_text(s), s_of(t), share(t, c.update_ns));
  }
  uint64_t dead = c.time_in(NextStart::no_start);
  out += fmt::format("a cut leaves a board that does not start in {:.4f} s of the update's {:.4f} s ({:.1f} %)\n",
                     s_of(dead), s_of(c.update_ns), share(dead, c.update_ns));
  size_t failures = c.failures();
  if (failures == 0) {
    out += fmt::format("all {} cuts with an intact boot loader recover when the update runs again\n", reruns);
    return out;
  }
  out += fmt::format("NOT RECOVERED: {} of {} cuts with an intact boot loader\n", failures, reruns);
  for (const Cut& cut : c.cuts) {
    // A cut without a rerun is neither a success nor a failure, so it is passed over.
    if (!cut.rerun || cut.recovered) continue;
    out += fmt::format("  {}, seed {} ({}): {}; the rerun ended {}\n", c.ops[cut.op].text(), cut.seed, cut.left,
                       next_start_text(cut.verdict.next), cut.rerun_end);
    for (const auto& v : cut.violations) out += "    " + v + "\n";
    // The command repeats this cut's operation and seed, so that the failure can be studied alone.
    out += "    " + reproduce_command(c, cut, n) + "\n";
  }
  return out;
}

nlohmann::json campaign_json(const Campaign& c, const CampaignNames& n) {
  nlohmann::json j;
  size_t erases = count_erases(c, 0, c.ops.size());
  // A braced list whose items are all pairs starting with a string becomes a JSON object, not an
  // array; an item of another shape would turn the whole list into an array.
  j["figures"] = {{"operations", {{"erases", erases}, {"programs", c.ops.size() - erases}}},
                  {"cuts", c.cuts.size()},
                  {"runs", c.runs},
                  {"reruns", std::ranges::count_if(c.cuts, [](const Cut& k) { return k.rerun; })},
                  {"host_s", c.host_s},
                  {"run_host_s", c.run_s},
                  {"update_board_s", s_of(c.update_ns)},
                  {"uncut_outcome", sim::outcome_name(c.uncut_end.outcome)}};
  j["before"] = {{"next", next_start_key(c.before.next)}, {"why", c.before.why}};
  j["after"] = {{"next", next_start_key(c.after.next)}, {"why", c.after.why}};
  nlohmann::json classes = nlohmann::json::object();
  // Every class gets an entry, zero or not, so a reader can look up any key. The keys must differ
  // from each other, or one class would overwrite another.
  for (NextStart s : next_starts)
    classes[next_start_key(s)] = {{"text", next_start_text(s)}, {"board_s", s_of(c.time_in(s))},
                                  {"share", share(c.time_in(s), c.update_ns) / 100}};
  j["classes"] = classes;
  j["no_start_board_s"] = s_of(c.time_in(NextStart::no_start));
  j["no_start_share"] = share(c.time_in(NextStart::no_start), c.update_ns) / 100;
  nlohmann::json windows = nlohmann::json::array();
  for (const Window& w : c.windows) {
    nlohmann::json wj{{"start_s", s_of(w.start_ns)}, {"end_s", s_of(w.end_ns)}, {"next", next_start_key(w.next)},
                      {"text", next_start_text(w.next)}, {"operations", w.end_op - w.first_op},
                      {"cuts", w.end_cut - w.first_cut}, {"reruns", w.reruns}, {"recovered", w.recovered}};
    // An empty window carries no operation fields; a reader must test for them.
    if (w.first_op < w.end_op) {
      wj["first_operation"] = op_json(c.ops[w.first_op]);
      wj["last_operation"] = op_json(c.ops[w.end_op - 1]);
    }
    windows.push_back(wj);
  }
  j["windows"] = windows;
  nlohmann::json cuts = nlohmann::json::array();
  nlohmann::json failures = nlohmann::json::array();
  for (const Cut& cut : c.cuts) {
    nlohmann::json cj = op_json(c.ops[cut.op]);
    cj["fault"] = c.ops[cut.op].fault();
    cj["seed"] = cut.seed;
    cj["cut_s"] = s_of(cut.cut_ns);
    cj["next"] = next_start_key(cut.verdict.next);
    cj["why"] = cut.verdict.why;
    cj["left"] = cut.left;
    cj["violations"] = cut.violations;
    cj["rerun"] = cut.rerun;
    // Absent fields mean that recovery was not tried, which is not the same as recovered being
    // false.
    if (cut.rerun) {
      cj["recovered"] = cut.recovered;
      cj["rerun_end"] = cut.rerun_end;
    }
    // The command is added before either copy is made, so a failed cut is complete in both lists:
    // once in "failures" and once, in campaign order, in "cuts".
    if (cut.rerun && !cut.recovered) {
      cj["command"] = reproduce_command(c, cut, n);
      failures.push_back(cj);
    }
    cuts.push_back(cj);
  }
  j["cuts"] = cuts;
  j["failures"] = failures;
  return j;
}

nlohmann::json power_cut_report(const Campaign& c, const CampaignNames& n, const CampaignSetup& setup,
                                std::string_view timing) {
  // The report passes only when no rerun failed; cuts that leave a dead board do not count against
  // it, as they have no rerun.
  nlohmann::json j = report_head("power_cut", c.failures() == 0);
  // The seed is written as text, so a JSON reader that holds numbers as doubles cannot round a
  // large one.
  j["inputs"] = {{"image", file_json(n.image, setup.image)},
                 {"flash", file_json(n.flash, setup.old_flash)},
                 {"engine", "host"},
                 {"timing", timing},
                 {"seed", std::to_string(setup.seed)},
                 {"budget_s", static_cast<double>(setup.board.budget_ns) / 1e9},
                 {"programs", setup.programs},
                 {"every", setup.every},
                 {"jobs", setup.jobs}};
  // Merges at the top level, where a key already present would be replaced: campaign_json() must
  // not use "inputs" or a name from the head.
  j.update(campaign_json(c, n));
  return j;
}

}  // namespace flashup
