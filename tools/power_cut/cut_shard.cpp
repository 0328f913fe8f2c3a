/*
 * Turns the shards of a power-cut campaign into JSON and back, and joins them into the whole
 * campaign again. A part carries its own cuts, the uncut run, and the size and digest of the full
 * plan; the plan itself is not written but rebuilt on merging from the cuts put back in order.
 * Data goes from make_part through part_file_json into a part file, then through read_part_file to
 * merge_part_files, which merges campaign by campaign. A merge goes through only if identity,
 * shard count, plan and uncut run agree and every shard is there exactly once; otherwise it
 * throws.
 */
#include "tools/power_cut/cut_shard.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "host/json_report.h"
#include "host/numbers.h"

namespace flashup {

namespace {

// read_part_file accepts exactly this number. Operation runs are positional arrays and enums are
// stored as integers, so a change to either needs a new number, or existing files would be
// misread.
constexpr int part_version = 1;
// More flash operations than an update of every word of the flash eight times over: not from a real run.
constexpr size_t max_operations = size_t{8} * sim::flash_size / 2;

// An unsigned 64-bit figure as a decimal string: exact in every JSON reader.
std::string u64_text(uint64_t v) { return std::to_string(v); }
uint64_t u64_of(const nlohmann::json& j) { return parse_unsigned(j.get<std::string>(), "part", UINT64_MAX); }

// The operations as runs in which each field steps by a fixed amount: a sector's word programs are one run.
nlohmann::json ops_json(std::span<const FlashOp> ops) {
  nlohmann::json runs = nlohmann::json::array();
  // The unsigned difference wraps and the cast makes it signed, so a falling field gets a negative
  // step: from 4 to 2 is -2.
  auto step = [](uint64_t a, uint64_t b) { return static_cast<int64_t>(b - a); };
  for (size_t i = 0; i < ops.size();) {
    const FlashOp& a = ops[i];
    size_t n = 1;
    int64_t d_number = 0, d_offset = 0, d_start = 0;
    // The first pair fixes the steps of the run; an operation whose successor differs in kind or
    // duration stays a run of one with zero steps. The grouping is greedy: offsets 0, 100, 102,
    // 104 become the runs {0, 100} and {102, 104}. It depends on the operations alone, so equal
    // lists give equal JSON, which the merge relies on when it compares runs.
    if (i + 1 < ops.size() && ops[i + 1].erase == a.erase &&
        ops[i + 1].end_ns - ops[i + 1].start_ns == a.end_ns - a.start_ns) {
      const FlashOp& b = ops[i + 1];
      d_number = step(a.number, b.number);
      d_offset = step(a.offset, b.offset);
      d_start = step(a.start_ns, b.start_ns);
      n = 2;
      while (i + n < ops.size()) {
        const FlashOp& p = ops[i + n - 1];
        const FlashOp& q = ops[i + n];
        if (q.erase != a.erase || q.end_ns - q.start_ns != a.end_ns - a.start_ns ||
            step(p.number, q.number) != d_number || step(p.offset, q.offset) != d_offset ||
            step(p.start_ns, q.start_ns) != d_start)
          break;
        ++n;
      }
    }
    // Three programs numbered 5, 6, 7 at offsets 0, 2, 4, starting at 100, 150, 200 and lasting 40
    // each, become [false, 5, 0, "100", "40", 3, 1, 2, "50"]. The field order is the one read_ops
    // takes by index.
    runs.push_back({a.erase, a.number, a.offset, u64_text(a.start_ns), u64_text(a.end_ns - a.start_ns), n, d_number,
                    d_offset, std::to_string(d_start)});
    i += n;
  }
  return runs;
}

// Expands the runs of ops_json by adding the steps again and again, so what comes out equals the
// list that was written.
std::vector<FlashOp> read_ops(const nlohmann::json& runs) {
  std::vector<FlashOp> ops;
  for (const auto& r : runs) {
    FlashOp op{r.at(0).get<bool>(), r.at(1).get<uint32_t>(), r.at(2).get<uint32_t>(), u64_of(r.at(3)), 0};
    uint64_t length = u64_of(r.at(4));
    size_t n = r.at(5).get<size_t>();
    // Checked before expanding, since a few bytes of JSON can ask for any count. The subtraction
    // cannot wrap because the list never grows past the limit.
    if (n > max_operations - ops.size()) throw std::runtime_error("more operations than an update makes");
    auto d_number = r.at(6).get<int64_t>(), d_offset = r.at(7).get<int64_t>();
    auto d_start = std::stoll(r.at(8).get<std::string>());
    for (size_t k = 0; k < n; ++k) {
      op.end_ns = op.start_ns + length;
      ops.push_back(op);
      // The sum is formed in 64 signed bits and cut back to 32, so negative steps work. After the
      // last operation of a run the fields step once more, and that value is dropped.
      op.number = static_cast<uint32_t>(op.number + d_number);
      op.offset = static_cast<uint32_t>(op.offset + d_offset);
      op.start_ns = static_cast<uint64_t>(static_cast<int64_t>(op.start_ns) + d_start);
    }
  }
  return ops;
}

// The class is stored as its number, which makes the order of the NextStart enumerators part of
// the file format.
nlohmann::json verdict_json(const Verdict& v) { return {{"next", static_cast<int>(v.next)}, {"why", v.why}}; }

Verdict read_verdict(const nlohmann::json& j) {
  int next = j.at("next").get<int>();
  if (next < 0 || next >= static_cast<int>(next_starts.size())) throw std::runtime_error("a class out of range");
  return {static_cast<NextStart>(next), j.at("why").get<std::string>()};
}

nlohmann::json cut_json(const Cut& c) {
  return {{"op", c.op},
          {"seed", u64_text(c.seed)},
          {"cut_ns", u64_text(c.cut_ns)},
          {"verdict", verdict_json(c.verdict)},
          {"left", c.left},
          {"rerun", c.rerun},
          {"recovered", c.recovered},
          {"rerun_end", c.rerun_end},
          {"violations", c.violations}};
}

// The counterpart of cut_json: at() throws on an absent key, so a field added here must be written
// there too.
Cut read_cut(const nlohmann::json& j) {
  Cut c;
  c.op = j.at("op").get<size_t>();
  c.seed = u64_of(j.at("seed"));
  c.cut_ns = u64_of(j.at("cut_ns"));
  c.verdict = read_verdict(j.at("verdict"));
  c.left = j.at("left").get<std::string>();
  c.rerun = j.at("rerun").get<bool>();
  c.recovered = j.at("recovered").get<bool>();
  c.rerun_end = j.at("rerun_end").get<std::string>();
  c.violations = j.at("violations").get<std::vector<std::string>>();
  return c;
}

// The plan as a digest: the ops index of every cut, in order.
std::string plan_sha256(std::span<const size_t> plan) {
  // Each index goes in as eight bytes, lowest first, whatever the host's byte order or size_t: 258
  // gives 02 01 and six zeros. Order counts, so the same cuts in another order give another
  // digest.
  std::vector<uint8_t> bytes;
  bytes.reserve(plan.size() * 8);
  for (size_t op : plan)
    for (int b = 0; b < 8; ++b) bytes.push_back(static_cast<uint8_t>(static_cast<uint64_t>(op) >> (8 * b)));
  return sha256_hex(bytes);
}

// Everything of the campaign that does not depend on the shard: equal in every part of one campaign.
nlohmann::json run_json(const Campaign& c) {
  return {{"operations", ops_json(c.ops)},
          {"update_ns", u64_text(c.update_ns)},
          {"uncut_end",
           {{"outcome", static_cast<int>(c.uncut_end.outcome)},
            {"detail", c.uncut_end.detail},
            {"value", c.uncut_end.value}}},
          {"before", verdict_json(c.before)},
          {"after", verdict_json(c.after)}};
}

// The cuts of the plan the shard holds: every count-th from index-1.
size_t shard_cuts(size_t plan, Shard s) { return plan < s.index ? 0 : (plan - s.index) / s.count + 1; }

}  // namespace

// "2/5" gives index 2 of count 5. The index is counted from 1 and never exceeds the count; the
// merge uses index - 1 as an array position and depends on both.
Shard parse_shard(std::string_view text, std::string_view option) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos)
    throw UsageError(fmt::format("{} {}: not K/N (the K-th of N parts, 1 <= K <= N)", option, text));
  uint64_t count = parse_unsigned(text.substr(slash + 1), option, 1'000'000);
  uint64_t index = parse_unsigned(text.substr(0, slash), option, 1'000'000);
  if (count == 0 || index == 0 || index > count)
    throw UsageError(fmt::format("{} {}: out of range; K and N from 1, K at most N", option, text));
  return {static_cast<unsigned>(index), static_cast<unsigned>(count)};
}

std::string shard_text(Shard s) { return fmt::format("{}/{}", s.index, s.count); }

CampaignPart make_part(CampaignIdentity identity, CampaignNames names, Shard shard, Campaign campaign,
                       nlohmann::json inputs) {
  // Size and digest are taken before the campaign is moved into the result, as its plan is gone
  // afterwards. The plan here must be the full one, not the shard's share, since every part has to
  // carry the same digest.
  size_t cuts = campaign.plan.size();
  std::string digest = plan_sha256(campaign.plan);
  return {std::move(identity), std::move(names), shard, std::move(campaign), std::move(inputs), cuts,
          std::move(digest)};
}

CampaignIdentity campaign_identity(std::span<const uint8_t> image, std::span<const uint8_t> flash,
                                   nlohmann::json options) {
  return {sha256_hex(image), sha256_hex(flash), std::move(options)};
}

namespace {

// Host times, names and inputs stay outside "run", because run_json is compared between parts and
// these may differ from one shard to the next.
nlohmann::json part_json(const CampaignPart& p) {
  nlohmann::json cuts = nlohmann::json::array();
  for (const Cut& c : p.campaign.cuts) cuts.push_back(cut_json(c));
  return {
      {"image_sha256", p.identity.image_sha256},
      {"flash_sha256", p.identity.flash_sha256},
      {"options", p.identity.options},
      {"names",
       {{"image", p.names.image}, {"flash", p.names.flash}, {"seed", u64_text(p.names.seed)}, {"jobs", p.names.jobs}}},
      {"host", {{"host_s", p.campaign.host_s}, {"run_s", p.campaign.run_s}}},
      {"inputs", p.inputs},
      {"plan", {{"cuts", p.plan_cuts}, {"sha256", p.plan_sha256}}},
      {"run", run_json(p.campaign)},
      {"cuts", cuts}};
}

// Leaves campaign.plan empty: the file holds only its size and digest, and merge_campaign fills it
// in. The operations are read before the cuts so that each cut's index can be checked against
// them.
CampaignPart read_part(const nlohmann::json& j, Shard shard) {
  CampaignPart p;
  p.shard = shard;
  p.identity = {j.at("image_sha256").get<std::string>(), j.at("flash_sha256").get<std::string>(), j.at("options")};
  const auto& n = j.at("names");
  p.names = {n.at("image").get<std::string>(), n.at("flash").get<std::string>(), u64_of(n.at("seed")),
             n.at("jobs").get<unsigned>()};
  p.inputs = j.at("inputs");
  p.plan_cuts = j.at("plan").at("cuts").get<size_t>();
  p.plan_sha256 = j.at("plan").at("sha256").get<std::string>();
  Campaign& c = p.campaign;
  c.host_s = j.at("host").at("host_s").get<double>();
  c.run_s = j.at("host").at("run_s").get<double>();
  const auto& run = j.at("run");
  c.ops = read_ops(run.at("operations"));
  c.update_ns = u64_of(run.at("update_ns"));
  const auto& end = run.at("uncut_end");
  c.uncut_end = {static_cast<sim::Outcome>(end.at("outcome").get<uint8_t>()), end.at("detail").get<std::string>(),
                 end.at("value").get<uint32_t>()};
  c.before = read_verdict(run.at("before"));
  c.after = read_verdict(run.at("after"));
  for (const auto& cut : j.at("cuts")) {
    c.cuts.push_back(read_cut(cut));
    if (c.cuts.back().op >= c.ops.size()) throw std::runtime_error("a cut outside the operations");
  }
  return p;
}

// files[i] names the source of parts[i] in the messages. Parts may come in any order; the first
// one serves as the reference for the others.
CampaignPart merge_campaign(std::vector<CampaignPart> parts, std::span<const std::string> files) {
  if (parts.empty()) throw std::runtime_error("no parts to merge");
  const CampaignPart& first = parts.front();
  const unsigned count = first.shard.count;
  // The shard-independent run of each part, in the form the part file holds.
  const nlohmann::json run = run_json(first.campaign);
  // Per shard, the file that supplied it: a filled slot reveals a duplicate, a slot still null
  // after the loop a missing shard.
  std::vector<const std::string*> owner(count, nullptr);
  for (size_t i = 0; i < parts.size(); ++i) {
    const CampaignPart& p = parts[i];
    const std::string& f = files[i];
    auto differs = [&](std::string_view what) {
      return std::runtime_error(fmt::format("{}: {} than {}: not a part of the same campaign", f, what, files[0]));
    };
    if (p.identity.image_sha256 != first.identity.image_sha256) throw differs("another image");
    if (p.identity.flash_sha256 != first.identity.flash_sha256) throw differs("another board's flash");
    if (p.identity.options != first.identity.options)
      throw differs(fmt::format("other options ({})", p.identity.options.dump()));
    // Has to come before owner is indexed: an index is only known to be within its own part's
    // count, so 5/8 among parts of 4 would reach past the end.
    if (p.shard.count != count) throw differs(fmt::format("another number of shards ({})", shard_text(p.shard)));
    if (owner[p.shard.index - 1])
      throw std::runtime_error(
          fmt::format("{}: shard {} is also {}", f, shard_text(p.shard), *owner[p.shard.index - 1]));
    owner[p.shard.index - 1] = &f;
    if (p.plan_cuts != first.plan_cuts || p.plan_sha256 != first.plan_sha256) throw differs("another plan of cuts");
    if (run_json(p.campaign) != run) throw differs("another uncut run");
  }
  for (unsigned k = 0; k < count; ++k)
    if (!owner[k]) throw std::runtime_error(fmt::format("shard {} of {} is missing", k + 1, count));

  // Every part holds exactly its shard's cuts of the plan; interleaved they are the plan.
  const size_t planned = first.plan_cuts;
  if (planned > first.campaign.ops.size())
    throw std::runtime_error(
        fmt::format("{}: a plan of {} cuts in {} operations", files[0], planned, first.campaign.ops.size()));
  for (size_t i = 0; i < parts.size(); ++i) {
    // A plan of 10 in 3 shards gives 4, 3 and 3 cuts. With these sizes confirmed, the interleaving
    // below fills every slot once and stays in range.
    size_t expected = shard_cuts(planned, parts[i].shard);
    if (parts[i].campaign.cuts.size() != expected)
      throw std::runtime_error(fmt::format("{}: {} cuts, not the {} of shard {} of a plan of {}", files[i],
                                           parts[i].campaign.cuts.size(), expected, shard_text(parts[i].shard),
                                           planned));
  }
  // The uncut run is equal in all parts, so a copy of the first will do. Names, inputs and run_s
  // are also the first part's, while host_s is summed over all.
  CampaignPart merged = first;
  Campaign& c = merged.campaign;
  c.cuts.assign(planned, {});
  c.host_s = 0;
  for (const CampaignPart& p : parts) {
    // With 3 shards, the cuts of shard 2 go to positions 1, 4, 7 and so on.
    for (size_t k = 0; k < p.campaign.cuts.size(); ++k) c.cuts[p.shard.index - 1 + k * count] = p.campaign.cuts[k];
    c.host_s += p.campaign.host_s;
  }
  c.plan.clear();
  // Counts alone would not notice two equally long shards with their cuts exchanged; the digest of
  // the rebuilt plan does.
  for (const Cut& cut : c.cuts) c.plan.push_back(cut.op);
  if (plan_sha256(c.plan) != first.plan_sha256)
    throw std::runtime_error("the parts' cuts are not the campaign's plan: a part was changed or mixed up");
  merged.shard = {};
  // Comes last, when cuts, plan and host time are those of the whole campaign.
  summarize(c);
  return merged;
}

}  // namespace

// The shard is written once for the whole file, from the first campaign, so all campaigns passed
// in must belong to the same shard.
nlohmann::json part_file_json(std::span<const CampaignPart> campaigns) {
  nlohmann::json list = nlohmann::json::array();
  for (const CampaignPart& p : campaigns) list.push_back(part_json(p));
  return {{"flashup_power_cut_part", part_version},
          {"shard", shard_text(campaigns.empty() ? Shard{} : campaigns.front().shard)},
          {"campaigns", list}};
}

std::vector<CampaignPart> read_part_file(const nlohmann::json& j, std::string_view file) {
  if (!j.is_object() || !j.contains("flashup_power_cut_part"))
    throw std::runtime_error(fmt::format("{}: not a power-cut part (written by power-cut --shard)", file));
  // Tested ahead of the contents, so that a file of another version is reported as such and not as
  // damaged.
  if (j["flashup_power_cut_part"] != part_version)
    throw std::runtime_error(fmt::format("{}: a power-cut part of version {}, not {}", file,
                                         j["flashup_power_cut_part"].dump(), part_version));
  // Whatever fails while reading, be it a missing key, a wrong type or a value out of range, is
  // rethrown with the file's name.
  try {
    Shard shard = parse_shard(j.at("shard").get<std::string>(), "shard");
    std::vector<CampaignPart> parts;
    for (const auto& c : j.at("campaigns")) parts.push_back(read_part(c, shard));
    if (parts.empty()) throw std::runtime_error("no campaign");
    return parts;
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("{}: a damaged power-cut part: {}", file, e.what()));
  }
}

// parts[i] holds the campaigns of files[i], and campaigns are matched by position, so every file
// must list them in the same order.
std::vector<CampaignPart> merge_part_files(std::vector<std::vector<CampaignPart>> parts,
                                           std::span<const std::string> files) {
  if (parts.empty()) throw std::runtime_error("no parts to merge");
  for (size_t i = 1; i < parts.size(); ++i)
    if (parts[i].size() != parts[0].size())
      throw std::runtime_error(fmt::format("{}: a part of {} campaign(s), not {} as {}: not a part of the same matrix",
                                           files[i], parts[i].size(), parts[0].size(), files[0]));
  std::vector<CampaignPart> merged;
  for (size_t row = 0; row < parts[0].size(); ++row) {
    std::vector<CampaignPart> column;
    // Collects one campaign from each file, in file order, so that files still lines up with the
    // parts in merge_campaign's messages.
    for (auto& file : parts) column.push_back(std::move(file[row]));
    merged.push_back(merge_campaign(std::move(column), files));
  }
  return merged;
}

}  // namespace flashup
