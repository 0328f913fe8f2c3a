/*
 * Writes one shard's share of power-cut campaigns as JSON and joins a full set of such parts into
 * whole campaigns again. Writers and readers come in pairs that agree on keys and positions, so
 * the two sides change together. Merging works from the outside in: read_head checks each file's
 * head, merge_part_files checks that the heads fit together and cover each shard once, and
 * merge_row rebuilds one campaign from the first part and takes the rerun verdicts from all of
 * them. merge_row relies on those earlier checks, and settle_sharing has to wait until no rerun is
 * missing.
 */
#include "tools/cut_report/cut_part.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "host/json_report.h"
#include "host/numbers.h"

namespace flashup {

namespace {

using nlohmann::json;

// part_file_json hands this to report_head, and read_head compares it with the report key to tell
// a part from any other report.
constexpr std::string_view part_kind = "power_cut_part";
// More flash operations than an update of every word of the flash eight times over: not from a real run.
constexpr uint64_t max_operations = uint64_t{8} * sim::flash_size / 2;
// Board time far beyond any run's budget, far below what the sums of it can overflow.
constexpr uint64_t max_ns = uint64_t{1} << 62;

// A count or board time from a part: a non-negative integer of at most `max`.
uint64_t unsigned_of(const json& j, uint64_t max) {
  // is_number_unsigned looks at how the value is stored. The parser stores a non-negative integer
  // as unsigned, but an int put into a json from C++ is stored as signed, as in state_json and
  // left_json. A part therefore has to pass through text before it is read here: one straight from
  // part_file_json is refused.
  if (!j.is_number_unsigned() || j.get<uint64_t>() > max)
    throw std::runtime_error(fmt::format("{} where a number from 0 to {} belongs", j.dump(), max));
  return j.get<uint64_t>();
}

// A 64-bit figure (a seed, a run identity) as a decimal string: exact in every JSON reader.
uint64_t u64_of(const json& j) {
  // A plain JSON number is refused even where it would fit, since a tool that keeps numbers as
  // doubles may have rounded one above 2^53.
  if (!j.is_string()) throw std::runtime_error(fmt::format("{} where a decimal string belongs", j.dump()));
  return parse_unsigned(j.get<std::string>(), "a 64-bit figure", UINT64_MAX);
}

// The operations as runs in which every field steps by a fixed amount: a sector's word programs are one run.
json ops_json(std::span<const FlashOp> ops) {
  // Example: three programs numbered 5, 6, 7 at offsets 0, 2, 4, starting at 0, 100, 200 ns and
  // lasting 80 ns each, become the single run [false, 5, 0, 0, 80, 3, 1, 2, 100].
  json runs = json::array();
  // The unsigned difference wraps when b is below a, and the cast turns it into the negative step:
  // from 10 to 8 gives 2^64 - 2, which becomes -2.
  auto step = [](uint64_t a, uint64_t b) { return static_cast<int64_t>(b - a); };
  // The erase flag and the duration are stored once for a run, so an operation that differs in
  // either has to start a new one.
  auto same_kind = [](const FlashOp& a, const FlashOp& b) {
    return a.erase == b.erase && a.end_ns - a.start_ns == b.end_ns - b.start_ns;
  };
  for (size_t i = 0; i < ops.size();) {
    const FlashOp& a = ops[i];
    size_t n = 1;
    int64_t d_number = 0, d_offset = 0, d_start = 0;
    // The first two operations fix the three steps, and later ones join only while they repeat
    // them exactly. An operation with no like neighbour after it is written with a count of 1 and
    // steps of 0, which have no effect when it is read back.
    if (i + 1 < ops.size() && same_kind(a, ops[i + 1])) {
      d_number = step(a.number, ops[i + 1].number);
      d_offset = step(a.offset, ops[i + 1].offset);
      d_start = step(a.start_ns, ops[i + 1].start_ns);
      for (n = 2; i + n < ops.size(); ++n) {
        const FlashOp& p = ops[i + n - 1];
        const FlashOp& q = ops[i + n];
        if (!same_kind(a, q) || step(p.number, q.number) != d_number || step(p.offset, q.offset) != d_offset ||
            step(p.start_ns, q.start_ns) != d_start)
          break;
      }
    }
    runs.push_back({a.erase, a.number, a.offset, a.start_ns, a.end_ns - a.start_ns, n, d_number, d_offset, d_start});
    // n is at least 1, so the loop always moves on, and each operation lands in exactly one run,
    // in its original order.
    i += n;
  }
  return runs;
}

// The inverse of ops_json: each run gives its first operation and then the ones its steps lead to.
// A run with a count of 0 gives none. The runs have no figure for the fourth field of FlashOp, so
// it is 0 in every operation read back.
std::vector<FlashOp> read_ops(const json& runs) {
  std::vector<FlashOp> ops;
  for (const json& r : runs) {
    if (!r.is_array() || r.size() != 9) throw std::runtime_error("an operation run that is not 9 figures");
    // The room left shrinks with every run read, so the limit holds for the whole list and not
    // just for one run. As ops never grows past max_operations, the subtraction cannot wrap.
    const uint64_t n = unsigned_of(r[5], max_operations - ops.size());
    const uint64_t length = unsigned_of(r[4], max_ns);
    // Signed 64-bit copies, so that a negative step can take a figure below 0 where the loop sees
    // it. In an unsigned field it would wrap to a large value instead.
    int64_t number = static_cast<int64_t>(unsigned_of(r[1], UINT32_MAX));
    int64_t offset = static_cast<int64_t>(unsigned_of(r[2], sim::flash_size - 1));
    int64_t start = static_cast<int64_t>(unsigned_of(r[3], max_ns));
    const auto d_number = r[6].get<int64_t>(), d_offset = r[7].get<int64_t>(), d_start = r[8].get<int64_t>();
    // Bounded steps cannot overflow the figures they step before the checks below stop them.
    auto bounded = [](int64_t d, int64_t limit) { return d >= -limit && d <= limit; };
    if (!bounded(d_number, UINT32_MAX) || !bounded(d_offset, sim::flash_size) ||
        !bounded(d_start, static_cast<int64_t>(max_ns)))
      throw std::runtime_error("an operation run with a step out of range");
    // The range is tested before an operation is stored and not after the step, so the figures one
    // step past the last operation are not judged. Without that, a run ending on the last word of
    // the flash would be refused.
    for (uint64_t k = 0; k < n; ++k) {
      if (number < 0 || number > UINT32_MAX || offset < 0 || offset >= int64_t{sim::flash_size} || start < 0 ||
          static_cast<uint64_t>(start) > max_ns)
        throw std::runtime_error("an operation outside the flash or the board time");
      ops.push_back({r[0].get<bool>(), static_cast<uint32_t>(number), static_cast<uint32_t>(offset), 0,
                     static_cast<uint64_t>(start), static_cast<uint64_t>(start) + length});
      number += d_number;
      offset += d_offset;
      start += d_start;
    }
  }
  return ops;
}

// A board state as [boot, boot pad intact, FPGA, .uboot, .linux, .rom, .info], each area's Held as a number.
json state_json(const BoardState& s) {
  json j = json::array({static_cast<int>(s.boot), s.boot_pad ? 1 : 0, static_cast<int>(s.fpga)});
  for (Held h : s.code) j.push_back(static_cast<int>(h));
  return j;
}

// The 7 figures are boot, pad and FPGA, then the code areas from position 3 on. Held::damaged is
// the largest number taken, so an enumerator added after it would be written by state_json and
// refused here until this limit moves.
BoardState read_state(const json& j) {
  if (!j.is_array() || j.size() != 7) throw std::runtime_error("a board state that is not 7 figures");
  auto held = [&](size_t i) { return static_cast<Held>(unsigned_of(j[i], static_cast<uint64_t>(Held::damaged))); };
  BoardState s;
  s.boot = held(0);
  s.boot_pad = unsigned_of(j[1], 1) == 1;
  s.fpga = held(2);
  for (size_t k = 0; k < s.code.size(); ++k) s.code[k] = held(3 + k);
  return s;
}

// What a cut left, as the chip records it: [phase, sector, offset, words zeroed].
json left_json(const sim::FlashCut& left) {
  return json::array({static_cast<int>(left.phase), left.sector, left.offset, left.words_zeroed});
}

// Sector and offset are positions and end one below the size, while words_zeroed is a count and
// may reach the whole flash at 2 bytes a word. Phase::erase_erasing is the highest phase accepted,
// so a phase added after it needs a new limit.
sim::FlashCut read_left(const json& j) {
  if (!j.is_array() || j.size() != 4) throw std::runtime_error("what a cut left that is not 4 figures");
  sim::FlashCut left;
  left.phase = static_cast<sim::FlashCut::Phase>(
      unsigned_of(j[0], static_cast<uint64_t>(sim::FlashCut::Phase::erase_erasing)));
  left.sector = static_cast<int>(unsigned_of(j[1], flash_sector_count - 1));
  left.offset = static_cast<uint32_t>(unsigned_of(j[2], sim::flash_size - 1));
  left.words_zeroed = static_cast<uint32_t>(unsigned_of(j[3], sim::flash_size / 2));
  return left;
}

// Tries the outcomes' names one by one, so a part does not depend on the enumerators' numbers. The
// search ends at Outcome::crash: an outcome added after it would be written by campaign_block and
// not found here.
sim::Outcome read_outcome(const json& j) {
  const std::string name = j.get<std::string>();
  for (int k = 0; k <= static_cast<int>(sim::Outcome::crash); ++k)
    if (sim::outcome_name(static_cast<sim::Outcome>(k)) == name) return static_cast<sim::Outcome>(k);
  throw std::runtime_error(fmt::format("{}: not an outcome of a run", name));
}

// Everything of a campaign that does not depend on the shard: the same in every part of one campaign.
json campaign_block(const Campaign& c) {
  // merge_row compares this block as a whole between parts, so a figure that varies with the shard
  // or the host would make matching parts refuse to merge. For the same reason the rerun key says
  // only whether a rerun is due: the part that made it and a part that left it elsewhere both
  // write true.
  json cuts = json::array();
  for (const Cut& cut : c.cuts)
    cuts.push_back({{"op", cut.op},
                    {"seed", std::to_string(cut.seed)},
                    {"cut_ns", cut.cut_ns},
                    {"holds", state_json(cut.state)},
                    {"left", left_json(cut.left)},
                    {"rerun", cut.rerun != Rerun::none}});
  // The windows' rerun and recovered counts depend on the shard, so they are left out here and
  // merge_row counts them anew.
  json windows = json::array();
  for (const Window& w : c.windows)
    windows.push_back({{"start_ns", w.start_ns},
                       {"end_ns", w.end_ns},
                       {"first_op", w.first_op},
                       {"end_op", w.end_op},
                       {"first_cut", w.first_cut},
                       {"end_cut", w.end_cut},
                       {"holds", state_json(w.state)}});
  return {{"operations", ops_json(c.ops)},
          {"update_ns", c.update_ns},
          {"uncut_end",
           {{"outcome", sim::outcome_name(c.uncut_end.outcome)},
            {"detail", c.uncut_end.detail},
            {"value", c.uncut_end.value}}},
          {"uncut_violations", c.uncut_violations},
          {"before", state_json(c.before)},
          {"after", state_json(c.after)},
          {"cuts", cuts},
          {"windows", windows}};
}

// The campaign of a block, its reruns not made (those that are due are Rerun::elsewhere).
Campaign read_block(const json& j) {
  // Operations come first, then cuts, then windows, because the indices in each are bounded by the
  // sizes of the lists read before it. The reports index ops and cuts with these figures without a
  // check of their own, so a bad index has to stop here.
  Campaign c;
  c.ops = read_ops(j.at("operations"));
  c.update_ns = unsigned_of(j.at("update_ns"), max_ns);
  const json& end = j.at("uncut_end");
  c.uncut_end = {read_outcome(end.at("outcome")), end.at("detail").get<std::string>(),
                 static_cast<uint32_t>(unsigned_of(end.at("value"), UINT32_MAX))};
  c.uncut_violations = j.at("uncut_violations").get<std::vector<std::string>>();
  c.before = read_state(j.at("before"));
  c.after = read_state(j.at("after"));
  for (const json& cj : j.at("cuts")) {
    Cut cut;
    cut.op = unsigned_of(cj.at("op"), UINT64_MAX);
    if (cut.op >= c.ops.size())
      throw std::runtime_error(fmt::format("a cut in operation {} of {}", cut.op, c.ops.size()));
    cut.seed = u64_of(cj.at("seed"));
    cut.cut_ns = unsigned_of(cj.at("cut_ns"), max_ns);
    cut.state = read_state(cj.at("holds"));
    cut.left = read_left(cj.at("left"));
    cut.rerun = cj.at("rerun").get<bool>() ? Rerun::elsewhere : Rerun::none;
    c.cuts.push_back(std::move(cut));
  }
  for (const json& wj : j.at("windows")) {
    Window w;
    w.start_ns = unsigned_of(wj.at("start_ns"), max_ns);
    w.end_ns = unsigned_of(wj.at("end_ns"), max_ns);
    w.first_op = unsigned_of(wj.at("first_op"), c.ops.size());
    // Ends are exclusive, so the size itself is allowed: with 10 operations end_op may be 10,
    // while a cut's op may be at most 9.
    w.end_op = unsigned_of(wj.at("end_op"), c.ops.size());
    w.first_cut = unsigned_of(wj.at("first_cut"), c.cuts.size());
    w.end_cut = unsigned_of(wj.at("end_cut"), c.cuts.size());
    // Equal ends pass, as a window may hold no operation or no sampled cut. Reversed ones would
    // make the unsigned differences in the reports wrap.
    if (w.end_ns < w.start_ns || w.end_op < w.first_op || w.end_cut < w.first_cut)
      throw std::runtime_error("a window that ends before it starts");
    w.state = read_state(wj.at("holds"));
    c.windows.push_back(w);
  }
  return c;
}

// k is the cut's position in the campaign's list, which is the same in every part, so merge_row
// can use it both to find the cut and to work out which shard holds it.
json rerun_json(size_t k, const Cut& cut) {
  return {{"cut", k},
          {"run", std::to_string(cut.run)},
          {"recovered", cut.recovered},
          {"rerun_end", cut.rerun_end},
          {"violations", cut.violations}};
}

// The names a report and its commands use, from the report's inputs.
CampaignNames names_of(const json& inputs) {
  // The braces fill CampaignNames by position, so their order has to follow its fields. A null
  // flash becomes an empty path, which the reports show as an erased board.
  const json& flash = inputs.at("flash");
  return {inputs.at("image").at("path").get<std::string>(),
          flash.is_null() ? std::string() : flash.at("path").get<std::string>(),
          u64_of(inputs.at("seed")),
          static_cast<unsigned>(unsigned_of(inputs.at("jobs"), UINT32_MAX)),
          inputs.at("timing").get<std::string>(),
          static_cast<uint32_t>(unsigned_of(inputs.at("programs"), UINT32_MAX)),
          inputs.at("every").get<bool>(),
          static_cast<uint32_t>(unsigned_of(inputs.at("verify"), UINT32_MAX))};
}

// What makes two campaigns the same besides their image and board: every input but the files' names and -j.
json options_of(json inputs) {
  // inputs is a copy, so the part itself keeps its keys. As this lists what to ignore and not what
  // to compare, an input added to power_cut_inputs is compared between parts with no change here.
  for (const char* host : {"image", "flash", "jobs"}) inputs.erase(host);
  return inputs;
}

// Two parts without a flash file agree on "erased", and a part with one differs from them, since
// no hexadecimal digest can spell that word.
std::string sha_of(const json& file) { return file.is_null() ? "erased" : file.at("sha256").get<std::string>(); }

// One file's shard and campaign parts, read as far as merging needs before the parts are compared.
struct PartFile {
  Shard shard;
  std::string version;
  // Points into the json given to read_head, which has to outlive this PartFile.
  const json* campaigns = nullptr;
};

PartFile read_head(const json& j, std::string_view file) {
  // value() throws on anything but an object, so is_object has to be asked first. A file of
  // another kind is told apart here from a part with broken contents, which gets the message
  // further down.
  if (!j.is_object() || j.value("report", "") != part_kind)
    throw std::runtime_error(fmt::format("{}: not a power-cut part (power-cut --shard K/N --report writes one)", file));
  try {
    // Tested before the other keys, so a part with another schema is reported as such and not as
    // one that lacks a key.
    if (j.at("schema_version") != report_schema_version)
      throw std::runtime_error(
          fmt::format("schema version {}, not {}", j.at("schema_version").dump(), report_schema_version));
    PartFile p;
    p.shard = parse_shard(j.at("shard").get<std::string>(), "shard");
    p.version = j.at("tool").at("version").get<std::string>();
    p.campaigns = &j.at("campaigns");
    if (!p.campaigns->is_array() || p.campaigns->empty()) throw std::runtime_error("no campaign in it");
    return p;
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("{}: a damaged power-cut part: {}", file, e.what()));
  }
}

// Row `row` of every part merged: the first part's campaign, every due rerun from the part whose shard holds it.
CampaignPart merge_row(std::span<const PartFile> parts, std::span<const std::string> files, size_t row) {
  // Relies on merge_part_files having checked the heads: each part has this row, and each shard
  // index from 0 to N - 1 occurs once. The first part supplies the inputs, names and plan of cuts,
  // and every part, the first included, then adds its reruns.
  const json& first = (*parts[0].campaigns)[row];
  CampaignPart merged;
  try {
    merged.inputs = first.at("inputs");
    merged.names = names_of(merged.inputs);
    merged.campaign = read_block(first.at("campaign"));
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("{}: a damaged power-cut part: {}", files[0], e.what()));
  }
  Campaign& c = merged.campaign;
  const std::string in_row = parts[0].campaigns->size() == 1 ? "" : fmt::format(" (campaign {})", row + 1);
  std::vector<bool> made(c.cuts.size(), false);
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& f = files[i];
    const json& part = (*parts[i].campaigns)[row];
    try {
      const json& inputs = part.at("inputs");
      // The message starts with the file's name and a colon. The runtime_error handler below looks
      // for that start and passes such an error on unchanged, where it puts the name and "damaged"
      // before others.
      auto differs = [&](const std::string& what) {
        return std::runtime_error(
            fmt::format("{}:{} {} than {}: not a part of the same campaign", f, in_row, what, files[0]));
      };
      // The tests go from the specific to the general: image, flash and options have their own
      // messages, and the whole campaign block comes last, for a difference that none of them
      // explains.
      if (sha_of(inputs.at("image")) != sha_of(merged.inputs.at("image")))
        throw differs(fmt::format("another image (SHA-256 {})", sha_of(inputs.at("image"))));
      if (sha_of(inputs.at("flash")) != sha_of(merged.inputs.at("flash")))
        throw differs(fmt::format("another board's flash (SHA-256 {})", sha_of(inputs.at("flash"))));
      if (json o = options_of(inputs); o != options_of(merged.inputs))
        throw differs(fmt::format("other options ({})", o.dump()));
      if (part.at("campaign") != first.at("campaign"))
        throw differs("another uncut run or plan of cuts (the part was changed, or made by another build)");
      const json& host = part.at("host");
      c.host_s += host.at("host_s").get<double>();
      c.cpu_s += host.at("cpu_s").get<double>();
      if (i == 0) c.run_s = host.at("run_host_s").get<double>();
      for (const json& r : part.at("reruns")) {
        const size_t k = unsigned_of(r.at("cut"), UINT64_MAX);
        if (k >= c.cuts.size()) throw std::runtime_error(fmt::format("a rerun of cut {} of {}", k, c.cuts.size()));
        Cut& cut = c.cuts[k];
        if (cut.rerun == Rerun::none)
          throw std::runtime_error(fmt::format("a rerun of cut {}, whose boot loader is damaged", k));
        // Cut k belongs to the shard with index k % N. With N = 3, cut 7 has index 1, shown as
        // shard 2/3.
        if (!parts[i].shard.holds(k))
          throw std::runtime_error(
              fmt::format("a rerun of cut {}, which shard {} holds", k,
                          shard_text({static_cast<uint32_t>(k % parts[i].shard.count), parts[i].shard.count})));
        // A cut belongs to one shard and each shard comes once, so a repeat can only be inside one
        // part's own list.
        if (made[k]) throw std::runtime_error(fmt::format("cut {} rerun twice", k));
        made[k] = true;
        cut.rerun = Rerun::full;  // settle_sharing sorts full from shared
        cut.run = u64_of(r.at("run"));
        cut.recovered = r.at("recovered").get<bool>();
        cut.rerun_end = r.at("rerun_end").get<std::string>();
        cut.violations = r.at("violations").get<std::vector<std::string>>();
      }
    } catch (const nlohmann::json::exception& e) {
      // The library's exceptions do not derive from std::runtime_error, so without this handler a
      // missing key or a wrong type would be reported without the file's name.
      throw std::runtime_error(fmt::format("{}: a damaged power-cut part{}: {}", f, in_row, e.what()));
    } catch (const std::runtime_error& e) {
      std::string what = e.what();
      if (what.starts_with(f + ":")) throw;
      throw std::runtime_error(fmt::format("{}: a damaged power-cut part{}: {}", f, in_row, what));
    }
  }
  for (size_t k = 0; k < c.cuts.size(); ++k)
    if (c.cuts[k].rerun == Rerun::elsewhere) {
      // A cut still marked elsewhere was in no part's list. The search for its holder succeeds
      // because merge_part_files made sure that every index is present; otherwise i would lie past
      // the end of files.
      const Shard holder{static_cast<uint32_t>(k % parts[0].shard.count), parts[0].shard.count};
      const size_t i = static_cast<size_t>(
          std::ranges::find_if(parts, [&](const PartFile& p) { return p.shard.index == holder.index; }) -
          parts.begin());
      throw std::runtime_error(fmt::format("{}:{} the rerun of cut {} is missing: shard {} holds it", files[i], in_row,
                                           k, shard_text(holder)));
    }
  // Needs the run identity of every rerun, so it comes after the check for missing ones.
  settle_sharing(c);
  // The windows' rerun counts, now that every rerun is in.
  for (Window& w : c.windows) {
    // read_block has kept first_cut and end_cut within the list, so the loop stays inside it. A
    // window without sampled cuts ends with 0 and 0.
    w.reruns = w.recovered = 0;
    for (size_t k = w.first_cut; k < w.end_cut; ++k) {
      if (c.cuts[k].rerun_made()) ++w.reruns;
      if (c.cuts[k].recovered) ++w.recovered;
    }
  }
  return merged;
}

}  // namespace

Shard parse_shard(std::string_view text, std::string_view option) {
  // "1/4" gives {0, 4} and "4/4" gives {3, 4}. The limit of a million keeps both figures within
  // uint32_t and, since read_head parses a part's shard here too, bounds the owner table in
  // merge_part_files.
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos)
    throw UsageError(fmt::format("{} {}: not K/N (the K-th of N parts, K from 1 to N)", option, text));
  const uint64_t count = parse_unsigned(text.substr(slash + 1), option, 1'000'000);
  const uint64_t index = parse_unsigned(text.substr(0, slash), option, 1'000'000);
  if (count == 0 || index == 0 || index > count)
    throw UsageError(fmt::format("{} {}: out of range (K from 1 to N)", option, text));
  return {static_cast<uint32_t>(index - 1), static_cast<uint32_t>(count)};
}

// Part files store this text and read_head parses it back, so it has to stay in the form
// parse_shard takes.
std::string shard_text(Shard s) { return fmt::format("{}/{}", s.index + 1, s.count); }

json part_file_json(Shard shard, std::span<const CampaignPart> campaigns) {
  json list = json::array();
  bool ok = true;
  for (const CampaignPart& p : campaigns) {
    const Campaign& c = p.campaign;
    ok = ok && campaign_ok(c);
    json reruns = json::array();
    // Cuts left to another shard are not listed, which is how merge_row can tell that a rerun is
    // missing.
    for (size_t k = 0; k < c.cuts.size(); ++k)
      if (c.cuts[k].rerun_made()) reruns.push_back(rerun_json(k, c.cuts[k]));
    list.push_back({{"inputs", p.inputs},
                    {"host", {{"host_s", c.host_s}, {"cpu_s", c.cpu_s}, {"run_host_s", c.run_s}}},
                    {"campaign", campaign_block(c)},
                    {"reruns", reruns}});
  }
  json j = report_head(part_kind, ok);
  j["shard"] = shard_text(shard);
  j["campaigns"] = list;
  return j;
}

std::vector<CampaignPart> merge_part_files(std::span<const json> parts, std::span<const std::string> files) {
  if (parts.empty()) throw UsageError("no parts to merge");
  std::vector<PartFile> heads;
  // files[i] names parts[i], so files needs at least as many entries as parts. All heads are read
  // before they are compared, so a damaged head is reported ahead of a mismatch.
  for (size_t i = 0; i < parts.size(); ++i) heads.push_back(read_head(parts[i], files[i]));
  const PartFile& first = heads[0];
  // owner[k] is the name of the file that gave the shard with index k, or null while none has.
  std::vector<const std::string*> owner(first.shard.count, nullptr);
  for (size_t i = 0; i < heads.size(); ++i) {
    const PartFile& p = heads[i];
    const std::string& f = files[i];
    if (p.version != first.version)
      throw std::runtime_error(
          fmt::format("{}: made by flashup {}, {} by {}: parts of one campaign come from one build", f, p.version,
                      files[0], first.version));
    // Has to come before owner is indexed below: a part's index is known to be below its own N,
    // while the table has the first part's N.
    if (p.shard.count != first.shard.count)
      throw std::runtime_error(fmt::format("{}: shard {}, {} shard {}: parts of one campaign have the same N", f,
                                           shard_text(p.shard), files[0], shard_text(first.shard)));
    if (p.campaigns->size() != first.campaigns->size())
      throw std::runtime_error(fmt::format("{}: a part of {} campaign(s), {} of {}: not a part of the same matrix", f,
                                           p.campaigns->size(), files[0], first.campaigns->size()));
    if (const std::string* other = owner[p.shard.index])
      throw std::runtime_error(fmt::format("{}: shard {} is also {}", f, shard_text(p.shard), *other));
    owner[p.shard.index] = &f;
  }
  // No index was taken twice, so once every slot is filled there are exactly N parts.
  for (uint32_t k = 0; k < first.shard.count; ++k)
    if (!owner[k])
      throw std::runtime_error(fmt::format("shard {} is missing (the parts are {} of {})",
                                           shard_text({k, first.shard.count}), heads.size(), first.shard.count));
  std::vector<CampaignPart> merged;
  // Rows are matched by position, so the parts of a matrix need their campaigns in the same order;
  // merge_row refuses a row whose inputs differ.
  for (size_t row = 0; row < first.campaigns->size(); ++row) merged.push_back(merge_row(heads, files, row));
  return merged;
}

}  // namespace flashup
