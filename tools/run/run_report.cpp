/*
 * Turns a run into a JSON report, a text summary and a pass verdict, from the board's state and
 * the RunFacts the caller fills in. sector_stats() and changed_sectors() supply the sector figures
 * of both the report and the summary, and halt_leds() finds the second LED value of a halt for
 * both. The board is only read, at the moment of the call, so these functions belong after the
 * run's end. The flash contents from before the run must come in through RunFacts, as the board
 * holds just the present ones.
 */
#include "tools/run/run_report.h"

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "board/flash_map.h"
#include "host/json_report.h"
#include "host/printable.h"
#include "runtime/errors.h"

namespace flashup {

namespace {

// Board time that the devices' accesses and busy times account for.
double device_time_s(const sim::Board& board) { return static_cast<double>(board.clock().now_ns()) / 1e9; }

// digits counts the hex digits without the prefix: hex(0x1f, 8) gives "0x0000001f".
std::string hex(uint32_t v, int digits) { return fmt::format("0x{:0{}x}", v, digits); }

// In a halt the latch alternates between the halt's LED pattern and all off: the value it alternates with.
std::optional<uint32_t> halt_leds(const sim::Board& board, const RunFacts& facts) {
  if (facts.end.outcome != sim::Outcome::halt) return std::nullopt;
  const auto& events = board.events();
  // The run can end in either phase of the blinking, so the newest LED event that differs from the
  // present latch gives the other phase. After events 0x55 and 0x00 with the latch at 0x00, the
  // result is 0x55; with no differing event there is none.
  for (auto e = events.rbegin(); e != events.rend(); ++e)
    if (e->kind == sim::PanelEvent::Kind::leds && e->value != board.panel().leds()) return e->value;
  return std::nullopt;
}

nlohmann::json violations_json(const sim::ViolationLog& log) {
  nlohmann::json list = nlohmann::json::array();
  // The log can count more violations than it keeps entries for, so this list may be shorter than
  // violations_total in the report.
  for (const sim::Violation& v : log.entries())
    list.push_back({{"kind", sim::violation_kind_name(v.kind)},
                    {"t_s", static_cast<double>(v.t_ns) / 1e9},
                    {"target", v.target},
                    {"address", hex(v.address, 8)},
                    {"expected", v.expected}});
  return list;
}

// The violations a summary lists one by one; the report has them all.
constexpr size_t summary_violations = 5;

}  // namespace

// The four counter arrays are read with one sector index, and the length of erase_cycles sets the
// range, so the others must be at least as long. A sector whose four figures are all zero gets no
// entry: an index absent from the map means no counted activity.
std::map<int, SectorStats> sector_stats(const sim::Board& board) {
  // From the chip's own counters: nothing the program prints can change them.
  const sim::FlashCounters& c = board.flash().counters();
  std::map<int, SectorStats> stats;
  for (size_t k = 0; k < c.erase_cycles.size(); ++k) {
    // The values are matched to SectorStats by position, so their order here must follow the order
    // of its fields.
    SectorStats s{c.erase_cycles[k], c.blank_checks[k], c.sector_writes[k], c.rewrite_erases[k]};
    if (s.erased || s.erase_skipped_blank || s.written || s.verify_failures) stats[static_cast<int>(k)] = s;
  }
  return stats;
}

std::vector<int> changed_sectors(const std::vector<uint8_t>& before, std::span<const uint8_t> after) {
  std::vector<int> changed;
  for (int s = 0; s < flash_sector_count; ++s) {
    uint32_t from = flash_sector_start(s), to = flash_sector_end(s);
    // Stops at the first sector that either buffer does not hold in full. An empty `before`
    // therefore gives an empty list, not a list of every sector.
    if (to > before.size() || to > after.size()) break;
    if (!std::equal(before.begin() + from, before.begin() + to, after.begin() + from)) changed.push_back(s);
  }
  return changed;
}

nlohmann::json run_report(const sim::Board& board, const RunFacts& facts) {
  using nlohmann::json;
  json sectors = json::array();
  // The map is ordered by index, so the report's sectors come in ascending order.
  for (const auto& [index, s] : sector_stats(board))
    sectors.push_back({{"index", index}, {"erased", s.erased}, {"erase_skipped_blank", s.erase_skipped_blank},
                       {"written", s.written}, {"verify_failures", s.verify_failures}});
  json events = json::array();
  for (const auto& e : board.events()) {
    double t = static_cast<double>(e.t_ns) / 1e9;
    switch (e.kind) {
      case sim::PanelEvent::Kind::display: events.push_back({{"t_s", t}, {"display", sim::printable(e.text)}}); break;
      case sim::PanelEvent::Kind::display_on: events.push_back({{"t_s", t}, {"display_on", e.value != 0}}); break;
      case sim::PanelEvent::Kind::leds: events.push_back({{"t_s", t}, {"leds", e.value}}); break;
    }
  }
  const auto& c = board.flash().counters();
  json flash = {{"reads", c.reads}, {"word_programs", c.word_programs}, {"erase_commands", c.erase_commands},
                {"busy_s", static_cast<double>(c.busy_ns) / 1e9}, {"erase_cycles", c.erase_cycles}};
  std::span<const uint8_t> flash_after = board.flash().contents();
  // Without a flash file, "flash" is null and neither hash is computed. The seed goes out as a
  // string because a reader that holds JSON numbers as doubles would round values above 2^53.
  json inputs = {
      {"image", {{"path", facts.image}, {"sha256", facts.image_sha256}}},
      {"flash", facts.flash.empty() ? json(nullptr)
                                    : json{{"path", facts.flash},
                                           {"sha256_before", sha256_hex(facts.flash_before)},
                                           {"sha256_after", sha256_hex(flash_after)}}},
      {"engine", facts.engine},
      {"timing", facts.timing},
      {"faults", facts.faults},
      {"seed", std::to_string(facts.seed)},
      {"budget_s", facts.budget_s},
      {"exact_polls", facts.exact_polls},
      {"display_khz", facts.display_khz},
      {"load_addr", hex(facts.load_addr, 8)},
      {"status_word", facts.status_word},
  };
  json report = report_head("run", run_passed(board, facts));
  // update() adds these keys to those report_head() set. board_time_s is device time plus CPU
  // time: 2.5 s of devices and 0.5 s of CPU give 3.0, and without a CPU time it equals
  // device_time_s. An error code without a name is reported as "unknown".
  report.update({
      {"inputs", inputs},
      {"outcome", sim::outcome_name(facts.end.outcome)},
      {"detail", facts.end.detail},
      {"returned", facts.end.value},
      {"error_code", facts.error_code},
      {"error_name", error_name(facts.error_code) ? error_name(facts.error_code) : "unknown"},
      {"display", sim::printable(board.panel().line(1))},
      {"display_line2", sim::printable(board.panel().line(2))},
      {"display_on", board.panel().display_on()},
      {"leds", board.panel().leds()},
      {"board_time_s", device_time_s(board) + facts.cpu_time_s.value_or(0)},
      {"device_time_s", device_time_s(board)},
      {"host_time_s", facts.host_time_s},
      {"device_accesses", board.device_accesses()},
      {"console_bytes", board.port_c().bytes().size()},
      {"console_b_bytes", board.port_b().bytes().size()},
      {"sectors", sectors},
      {"flash_changed", changed_sectors(facts.flash_before, flash_after)},
      {"flash", flash},
      {"events", events},
      {"violations", violations_json(board.run().violations())},
      {"violations_total", board.run().violations().size()},
  });
  // These three keys are present only when there is a value, so a reader of the report must allow
  // for their absence.
  if (auto blink = halt_leds(board, facts)) report["halt_leds"] = *blink;
  if (facts.cpu_time_s) report["cpu_time_s"] = *facts.cpu_time_s;
  if (!facts.engine_figures.is_null()) report["engine_figures"] = facts.engine_figures;
  return report;
}

std::string run_summary(const sim::Board& board, const RunFacts& facts) {
  SectorStats total;
  for (const auto& [index, s] : sector_stats(board)) {
    total.erased += s.erased;
    total.erase_skipped_blank += s.erase_skipped_blank;
    total.written += s.written;
    total.verify_failures += s.verify_failures;
  }
  std::string out = fmt::format("outcome     {}{}\n", sim::outcome_name(facts.end.outcome),
                                facts.end.detail.empty() ? "" : " (" + facts.end.detail + ")");
  const char* error = error_name(facts.error_code);
  // err_none is printed as a bare number, and so is a code that has no name.
  bool named = error && facts.error_code != err_none;
  out += fmt::format("error code  {}{}\n", facts.error_code, named ? fmt::format(" ({})", error) : "");
  out += fmt::format("display     \"{}\" ({})\n", sim::printable(board.panel().line(1)),
                     board.panel().display_on() ? "on" : "off");
  out += fmt::format("LED latch   0x{:02x}", board.panel().leds());
  if (auto blink = halt_leds(board, facts)) out += fmt::format(", blinking with 0x{:02x}", *blink);
  out += "\n";
  out += fmt::format("sectors     {} erased, {} found blank, {} written\n", total.erased, total.erase_skipped_blank,
                     total.written);
  out += fmt::format("re-written  {} after a failed verify\n", total.verify_failures);
  out += fmt::format("flash       {} sectors changed\n",
                     changed_sectors(facts.flash_before, board.flash().contents()).size());
  const auto& f = facts.engine_figures;
  // contains() is false on a null value, so an engine without figures takes the else branch. When
  // "instructions" is present the other four figures must be too: operator[] on a const object
  // cannot add a missing key, and its behaviour is then undefined.
  if (f.contains("instructions"))
    out +=
        fmt::format("program     {} instructions, stack {} bytes, text {} data {} bss {} bytes\n",
                    f["instructions"].get<uint64_t>(), f["stack_bytes"].get<uint32_t>(),
                    f["text_bytes"].get<uint32_t>(), f["data_bytes"].get<uint32_t>(), f["bss_bytes"].get<uint32_t>());
  else
    out += "program     the logic built for this host\n";
  if (f.contains("pool_used")) out += fmt::format("pool        {} bytes used\n", f["pool_used"].get<uint32_t>());
  const sim::ViolationLog& log = board.run().violations();
  const auto& violations = log.entries();
  out += fmt::format("violations  {}{}\n", log.size(), log.empty() ? "" : " device rules broken:");
  for (size_t i = 0; i < violations.size() && i < summary_violations; ++i)
    out += "            " + sim::violation_text(violations[i]) + "\n";
  // The remainder is counted from the log's total, not from the entries kept. With 12 violations
  // and 8 entries, five are printed, then "... and 7 more (the report lists the first 8)"; with
  // all 12 kept, the line ends in "them all".
  if (log.size() > summary_violations)
    out += fmt::format("            ... and {} more (the report lists {})\n", log.size() - summary_violations,
                       log.size() > violations.size() ? fmt::format("the first {}", violations.size()) : "them all");
  out += fmt::format("timing      {}\n", facts.timing);
  // value() gives 0 MHz when the key is missing but throws when engine_figures is not an object,
  // so a run with a CPU time must also bring an object of figures.
  if (facts.cpu_time_s)
    out += fmt::format("time        {:.3f} s on the board ({:.3f} s devices + {:.3f} s CPU at {} MHz), {:.3f} s here "
                       "({} engine)\n", device_time_s(board) + *facts.cpu_time_s, device_time_s(board),
                       *facts.cpu_time_s, f.value("cpu_mhz", 0u), facts.host_time_s, facts.engine);
  else
    out += fmt::format("time        {:.3f} s on the board (devices only, no CPU time), {:.3f} s here ({} engine)\n",
                       device_time_s(board), facts.host_time_s, facts.engine);
  return out;
}

// The error code, the failed verifies and the changed sectors play no part in the verdict.
bool run_passed(const sim::Board& board, const RunFacts& facts) {
  return sim::reached_code_ok(facts.end.outcome) && board.run().violations().empty();
}

}  // namespace flashup
