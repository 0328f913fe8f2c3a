/*
 * Turns a campaign's results into the text and JSON reports and into shell commands that repeat a
 * failed cut. campaign_text and campaign_json read the same Campaign without changing it and keep
 * no state between calls. The data are linked by index: a window spans ranges of operations and
 * cuts, a cut names its operation, and a second-level entry names its first cut, so these indices
 * have to be in range before a report is made. Times stay in nanoseconds until they are printed.
 * power_cut_report puts the head, the inputs and the campaign's figures into one object.
 */
#include "tools/cut_report/cut_report.h"

#include <fmt/format.h>

#include <algorithm>

#include "host/json_report.h"

namespace flashup {

namespace {

// A double holds whole nanoseconds exactly up to 2^53, about 104 days of board time.
double s_of(uint64_t ns) { return static_cast<double>(ns) / 1e9; }

// A percentage: 1 of 8 gives 12.5. A whole of 0 gives 0 and not the NaN of 0 / 0. campaign_json
// divides the result by 100, so its shares run as fractions, here 0.125.
double share(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

// Counts in the half-open range from first to end, which needs first <= end <= c.ops.size().
size_t count_erases(const Campaign& c, size_t first, size_t end) {
  return static_cast<size_t>(std::count_if(c.ops.begin() + static_cast<std::ptrdiff_t>(first),
                                           c.ops.begin() + static_cast<std::ptrdiff_t>(end),
                                           [](const FlashOp& op) { return op.erase; }));
}

std::string ops_text(const Campaign& c, const Window& w) {
  // Has to come first, as an empty window has no first or last operation to name and end_op - 1
  // could point outside the list.
  if (w.first_op >= w.end_op) return "no operation";
  size_t erases = count_erases(c, w.first_op, w.end_op);
  size_t programs = w.end_op - w.first_op - erases;
  return fmt::format("{} .. {}: {} erase{}, {} program{}", c.ops[w.first_op].text(), c.ops[w.end_op - 1].text(), erases,
                     erases == 1 ? "" : "s", programs, programs == 1 ? "" : "s");
}

std::string rerun_text(const Window& w) {
  size_t cuts = w.end_cut - w.first_cut;
  // The order of the cases matters: without this one, a window with no rerun would match the next
  // test as 0 == 0 and claim that all 0 recover. "-" means no cut was sampled here, "not run" that
  // cuts were sampled but none has a verdict.
  if (w.reruns == 0) return cuts == 0 ? "-" : "not run";
  if (w.recovered == w.reruns) return fmt::format("all {} recover", w.reruns);
  // With 5 reruns of which 3 recovered this reads "NOT RECOVERED 2 of 5".
  return fmt::format("NOT RECOVERED {} of {}", w.reruns - w.recovered, w.reruns);
}

// Makes one POSIX shell word of a path. Text of the listed characters stays as it is; an empty
// string is quoted too, or it would vanish from the command.
std::string quoted(const std::string& text) {
  if (!text.empty() &&
      text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+=:,@") ==
          std::string::npos)
    return text;
  std::string out = "'";
  // A single quote cannot stand inside single quotes, so each one closes the string, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'.
  for (char ch : text) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

std::string_view rerun_key(Rerun r) {
  // There is no default case, so a compiler that warns about unhandled enumerators can point here
  // when Rerun gains one.
  switch (r) {
    case Rerun::none: return "none";
    case Rerun::full: return "full";
    case Rerun::shared: return "shared";
    case Rerun::elsewhere: return "elsewhere";
  }
  return "?";
}

// The readable form of a state, with names as keys. The part files use a compact array of numbers
// instead, from a function of the same name local to cut_part.cpp. code_sections has to list the
// areas in the order of s.code.
nlohmann::json state_json(const BoardState& s) {
  nlohmann::json code = nlohmann::json::object();
  for (size_t k = 0; k < s.code.size(); ++k) code[std::string(code_sections[k])] = held_text(s.code[k]);
  return {{"next", next_start_key(s.next())},
          {"boot", held_text(s.boot)},
          {"boot_pad_intact", s.boot_pad},
          {"fpga", held_text(s.fpga)},
          {"code", code}};
}

// campaign_json uses this as the base of each cut's entry and adds its own keys, so a key added
// here also appears there and must not clash with them.
nlohmann::json op_json(const FlashOp& op) {
  return {{"kind", op.erase ? "erase" : "program"},
          {"number", op.number},
          {"offset", op.offset},
          {"sector", op.sector()},
          {"area", flash_area_name(op.area())},
          {"start_s", s_of(op.start_ns)}};
}

// Goes into both runs of reproduce_command, so the cut run and the recovery run get the same
// timing.
std::string run_options(const CampaignNames& n) { return fmt::format("--timing {}", n.timing); }

// --depth 2: one row per recovery run cut again, then the worst board time and the third runs' verdict.
std::string second_level_text(const Campaign& c) {
  // Without second cuts the section is left out altogether, since campaign_text appends whatever
  // this returns.
  if (c.second.empty()) return {};
  size_t stands_for = 0, third = 0, failures = 0;
  uint64_t worst = 0, worst_of = 1;
  for (const SecondLevel& sl : c.second) {
    stands_for += sl.stands_for;
    third += sl.third_runs;
    failures += sl.failures.size();
    if (sl.brick_ns() * worst_of >= worst * sl.recovery_ns) {
      worst = sl.brick_ns();
      worst_of = std::max<uint64_t>(sl.recovery_ns, 1);
    }
  }
  std::string out = fmt::format(
      "\nsecond cuts, inside the recovery runs: {} runs cut again (for {} recovered cuts), each operation judged\n",
      c.second.size(), stands_for);
  out += fmt::format("  {:<30}  {:>10}  {:>22}  {:>7}  {:>10}  {:>5}  {}\n", "first cut", "recovery", "does not start",
                     "windows", "third runs", "runs", "not recovered");
  for (const SecondLevel& sl : c.second)
    out +=
        fmt::format("  {:<30}  {:>8.3f} s  {:>9.4f} s ({:5.1f} %)  {:>7}  {:>10}  {:>5}  {}\n",
                    c.ops[c.cuts[sl.first_cut].op].text(), s_of(sl.recovery_ns), s_of(sl.brick_ns()),
                    share(sl.brick_ns(), sl.recovery_ns), sl.bricks.size(), sl.third_runs, sl.runs, sl.failures.size());
  out +=
      fmt::format("a second cut leaves a board that does not start in at most {:.4f} s of a recovery run ({:.1f} %)\n",
                  s_of(worst), share(worst, worst_of));
  if (failures == 0) return out + fmt::format("all {} third runs recover\n", third);
  out += fmt::format("NOT RECOVERED by a third run: {} of {}\n", failures, third);
  for (const SecondLevel& sl : c.second)
    for (const auto& f : sl.failures)
      out += fmt::format("    after {}: {}\n", c.ops[c.cuts[sl.first_cut].op].fault(), f);
  return out;
}

// first_cut is given as op.fault(), the form that reproduce_command passes to --fault. The
// operations of a window without a start are a half-open range, so their number is the plain
// difference.
nlohmann::json second_level_json(const Campaign& c) {
  nlohmann::json out = nlohmann::json::array();
  for (const SecondLevel& sl : c.second) {
    nlohmann::json bricks = nlohmann::json::array();
    for (const SecondLevel::Brick& b : sl.bricks)
      bricks.push_back(
          {{"start_s", s_of(b.start_ns)}, {"end_s", s_of(b.end_ns)}, {"operations", b.end_op - b.first_op}});
    out.push_back({{"first_cut", c.ops[c.cuts[sl.first_cut].op].fault()},
                   {"stands_for", sl.stands_for},
                   {"recovery_board_s", s_of(sl.recovery_ns)},
                   {"operations", sl.ops},
                   {"no_start_board_s", s_of(sl.brick_ns())},
                   {"no_start_windows", bricks},
                   {"cuts", sl.cuts},
                   {"third_runs", sl.third_runs},
                   {"runs", sl.runs},
                   {"failures", sl.failures}});
  }
  return out;
}

}  // namespace

// Builds one shell line: prepare cut.bin, run the update with the cut, then run it again on what
// the cut left. The second run has no fault, so it shows whether the board recovers.
std::string reproduce_command(const Campaign& c, const Cut& cut, const CampaignNames& n) {
  const FlashOp& op = c.ops[cut.op];
  // An erased board has no file to copy, so a cut.bin left by an earlier command has to go.
  // Otherwise the flash is copied, as the runs work on cut.bin and not on the user's file.
  std::string start = n.flash.empty() ? "rm -f cut.bin" : fmt::format("cp {} cut.bin", quoted(n.flash));
  // The semicolon, unlike &&, starts the second run whatever exit status the cut run ends with.
  return fmt::format(
      "{start} && flashup run {image} --flash cut.bin {options} --fault {fault} --seed {seed} --quiet; "
      "flashup run {image} --flash cut.bin {options}",
      fmt::arg("start", start), fmt::arg("image", quoted(n.image)), fmt::arg("options", run_options(n)),
      fmt::arg("fault", op.fault()), fmt::arg("seed", cut.seed));
}

std::string campaign_text(const Campaign& c, const CampaignNames& n) {
  // Only erases are counted, for the sampled cuts and for all operations; the programs in the
  // lines below are what remains of each total.
  size_t erase_cuts =
      static_cast<size_t>(std::ranges::count_if(c.cuts, [&](const Cut& k) { return c.ops[k.op].erase; }));
  size_t erases = count_erases(c, 0, c.ops.size());
  size_t reruns = c.full_reruns + c.shared_reruns;
  std::string out;
  // Stands before everything else because the figures below then describe the cuts of an update
  // that fails on its own.
  if (!c.uncut_ok())
    out += fmt::format("THE UPDATE FAILS WITHOUT A CUT: it ends as {} and leaves {}\n\n",
                       sim::outcome_name(c.uncut_end.outcome), c.after.text());
  out += fmt::format("power cuts in the update of {} from {} (timing {}, seed {})\n", n.image,
                     n.flash.empty() ? "an erased board" : n.flash, n.timing, n.seed);
  out +=
      fmt::format("  {} operations, each judged with a cut inside it: the windows' edges are exact to the operation\n",
                  c.ops.size());
  out += fmt::format("  {} cuts rerun-sampled: {} of {} sector erases, {} of {} word programs\n", c.cuts.size(),
                     erase_cuts, erases, c.cuts.size() - erase_cuts, c.ops.size() - erases);
  out += fmt::format(
      "  {} reruns in {} runs (cuts whose flashes agree on every word a run depends on share one); "
      "{} at a time\n",
      reruns, c.full_reruns, n.jobs);
  if (!c.checks.empty())
    out +=
        fmt::format("  {} shared cuts rerun in full to check: {}\n", c.checks.size(),
                    c.check_failures() == 0 ? std::string("all agree") : fmt::format("{} DIFFER", c.check_failures()));
  out +=
      fmt::format("  {:.1f} s here, {:.1f} s CPU; one uncut run {:.2f} s; the update takes {:.3f} s on the board\n\n",
                  c.host_s, c.cpu_s, c.run_s, s_of(c.update_ns));
  out += fmt::format("{:>3}  {:>8}  {:>8}  {:>8}  {:<9}  {:<40}  {:>7}  {}\n", "#", "from (s)", "to (s)", "length",
                     "holds", "next power-on", "cuts", "rerun");
  // Each window takes two lines: its times, state and verdict, then its operations, indented
  // beneath. Windows are numbered from 1.
  for (size_t i = 0; i < c.windows.size(); ++i) {
    const Window& w = c.windows[i];
    out += fmt::format("{:>3}  {:>8.4f}  {:>8.4f}  {:>8.4f}  {:<9}  {:<40}  {:>7}  {}\n", i + 1, s_of(w.start_ns),
                       s_of(w.end_ns), s_of(w.end_ns - w.start_ns), w.state.letters(), next_start_text(w.next()),
                       w.end_cut - w.first_cut, rerun_text(w));
    out += fmt::format("{:>5}{}\n", "", ops_text(c, w));
  }
  out +=
      "holds: boot loader (p: its zero pad damaged), FPGA, .uboot .linux .rom .info; n new, o old, x damaged,\n"
      "       v another valid FPGA image\n";
  out +=
      "boot loader intact: its data, from sector 0 to the end of the .boot data, are one release's; the zero pad\n"
      "after them is never run, and a board with a damaged pad starts (the update then rewrites the boot area)\n";
  out += "\nboard time in each class:\n";
  // Classes that took no board time are skipped here, while campaign_json lists each of them, with
  // 0 where there is none.
  for (NextStart s : next_starts) {
    uint64_t t = c.time_in(s);
    if (t > 0)
      out += fmt::format("  {:<40}  {:>9.4f} s  {:5.1f} %\n", next_start_text(s), s_of(t), share(t, c.update_ns));
  }
  uint64_t dead = c.time_in(NextStart::no_start);
  out += fmt::format("a cut leaves a board that does not start in {:.4f} s of the update's {:.4f} s ({:.1f} %)\n",
                     s_of(dead), s_of(c.update_ns), share(dead, c.update_ns));
  out += second_level_text(c);
  // Checks that agree are covered by the count near the top, so only those that differ are listed.
  for (const Check& k : c.checks)
    if (!k.same) out += fmt::format("CHECK FAILED: {}: {}\n", c.ops[c.cuts[k.cut].op].text(), k.difference);
  // Decides the closing verdict on the reruns alone. Failed checks and second cuts have had their
  // own lines above and do not change it.
  size_t failures = c.failures();
  if (failures == 0) {
    out += fmt::format("all {} cuts with an intact boot loader recover when the update runs again\n", reruns);
    return out;
  }
  out += fmt::format("NOT RECOVERED: {} of {} cuts with an intact boot loader\n", failures, reruns);
  for (const Cut& cut : c.cuts) {
    // A cut without a rerun has no verdict, so it is passed over and not reported as a failure.
    if (!cut.rerun_made() || cut.recovered) continue;
    out += fmt::format("  {}, seed {} ({}): {}; the rerun ended {}\n", c.ops[cut.op].text(), cut.seed,
                       sim::flash_cut_text(cut.left), next_start_text(cut.next()), cut.rerun_end);
    for (const auto& v : cut.violations) out += "    " + v + "\n";
    out += "    " + reproduce_command(c, cut, n) + "\n";
  }
  return out;
}

nlohmann::json campaign_json(const Campaign& c, const CampaignNames& n) {
  nlohmann::json j;
  j["edges_exact"] = true;
  size_t erases = count_erases(c, 0, c.ops.size());
  j["figures"] = {{"operations", {{"erases", erases}, {"programs", c.ops.size() - erases}}},
                  {"cuts", c.cuts.size()},
                  {"reruns", c.full_reruns + c.shared_reruns},
                  {"full_reruns", c.full_reruns},
                  {"shared_reruns", c.shared_reruns},
                  {"checks", c.checks.size()},
                  {"check_failures", c.check_failures()},
                  {"host_s", c.host_s},
                  {"cpu_s", c.cpu_s},
                  {"run_host_s", c.run_s},
                  {"update_board_s", s_of(c.update_ns)},
                  {"uncut_outcome", sim::outcome_name(c.uncut_end.outcome)},
                  {"uncut_ok", c.uncut_ok()}};
  j["before"] = state_json(c.before);
  j["after"] = state_json(c.after);
  // Starts as an object with an entry for every class in next_starts, so a reader can look up any
  // of them without testing for its presence.
  nlohmann::json classes = nlohmann::json::object();
  for (NextStart s : next_starts)
    classes[next_start_key(s)] = {{"text", next_start_text(s)},
                                  {"board_s", s_of(c.time_in(s))},
                                  {"share", share(c.time_in(s), c.update_ns) / 100}};
  j["classes"] = classes;
  j["no_start_board_s"] = s_of(c.time_in(NextStart::no_start));
  j["no_start_share"] = share(c.time_in(NextStart::no_start), c.update_ns) / 100;
  nlohmann::json windows = nlohmann::json::array();
  for (const Window& w : c.windows) {
    nlohmann::json wj{
        {"start_s", s_of(w.start_ns)},       {"end_s", s_of(w.end_ns)},      {"next", next_start_key(w.next())},
        {"text", next_start_text(w.next())}, {"holds", state_json(w.state)}, {"operations", w.end_op - w.first_op},
        {"cuts", w.end_cut - w.first_cut},   {"reruns", w.reruns},           {"recovered", w.recovered}};
    // An empty window has no first and last operation, so both keys are absent and a reader has to
    // allow for that.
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
    // A string, because a 64-bit seed above 2^53 would lose digits in readers that hold numbers as
    // doubles.
    cj["seed"] = std::to_string(cut.seed);
    cj["cut_s"] = s_of(cut.cut_ns);
    cj["next"] = next_start_key(cut.next());
    cj["holds"] = cut.state.letters();
    cj["left"] = sim::flash_cut_text(cut.left);
    cj["rerun"] = rerun_key(cut.rerun);
    // cut.shares is an index into c.cuts and is used only for a shared rerun. The report gives
    // that other cut's fault, which means something outside this list.
    if (cut.rerun == Rerun::shared) cj["shares_with"] = c.ops[c.cuts[cut.shares].op].fault();
    // The verdict keys exist only where a rerun was made, so their absence means "not run" and not
    // "did not recover".
    if (cut.rerun_made()) {
      cj["recovered"] = cut.recovered;
      cj["rerun_end"] = cut.rerun_end;
      cj["violations"] = cut.violations;
    }
    // The command is added before either copy is made, so a failed cut has the same entry, command
    // included, in failures and in cuts.
    if (cut.rerun_made() && !cut.recovered) {
      cj["command"] = reproduce_command(c, cut, n);
      failures.push_back(cj);
    }
    cuts.push_back(cj);
  }
  j["cuts"] = cuts;
  j["failures"] = failures;
  nlohmann::json checks = nlohmann::json::array();
  for (const Check& k : c.checks)
    checks.push_back({{"fault", c.ops[c.cuts[k.cut].op].fault()}, {"same", k.same}, {"difference", k.difference}});
  j["checks"] = checks;
  // The key is there only when recovery runs were cut again.
  if (!c.second.empty()) j["second_level"] = second_level_json(c);
  return j;
}

// Part files carry this object, and names_of and options_of in cut_part.cpp read it back by key,
// so a renamed key has to change there too. An erased board is written as a null flash, and the
// seed as a string for u64_of.
nlohmann::json power_cut_inputs(const CampaignNames& n, const CampaignSetup& setup) {
  return {{"image", file_json(n.image, setup.image)},
          {"flash", n.flash.empty() ? nlohmann::json(nullptr) : file_json(n.flash, setup.old_flash)},
          {"engine", setup.engine == CampaignEngine::arm ? "arm" : "host"},
          {"timing", n.timing},
          {"seed", std::to_string(setup.seed)},
          {"budget_s", static_cast<double>(setup.board.budget_ns) / 1e9},
          {"programs", setup.programs},
          {"every", setup.every},
          {"jobs", setup.jobs},
          {"verify", setup.verify},
          {"depth", setup.depth},
          {"depth_programs", setup.second_programs}};
}

// The one verdict behind the ok of both a full report and a part file: the uncut update has to
// work, and no rerun, check or second-level run may have failed.
bool campaign_ok(const Campaign& c) {
  return c.uncut_ok() && c.failures() == 0 && c.check_failures() == 0 && c.second_failures() == 0;
}

// Takes the inputs ready made, so a campaign merged from parts can be reported with the inputs its
// parts carried, without a CampaignSetup.
nlohmann::json power_cut_report(const Campaign& c, const CampaignNames& n, const nlohmann::json& inputs) {
  nlohmann::json j = report_head("power_cut", campaign_ok(c));
  j["inputs"] = inputs;
  // update() overwrites keys that are already there, so campaign_json must not use inputs or a key
  // of the report's head at its top level.
  j.update(campaign_json(c, n));
  return j;
}

// For a campaign whose setup is at hand: it builds the inputs and leaves the rest to the overload
// above, so both ways give the same layout.
nlohmann::json power_cut_report(const Campaign& c, const CampaignNames& n, const CampaignSetup& setup) {
  return power_cut_report(c, n, power_cut_inputs(n, setup));
}

}  // namespace flashup
