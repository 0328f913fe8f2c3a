/*
 * Plays an update once on a simulated board, records its flash operations, and derives from that
 * record the flash a power cut inside each one leaves. run_campaign sets the order: uncut run,
 * replay check, judging, reruns, sharing, optional checks, windows. Judging keeps one flash buffer
 * that is cut, judged, restored and moved on operation by operation, so operations must come in
 * run order. A cut's index in Campaign::cuts ties it to its shard, verdict, check and window, so
 * the cuts keep their order once judged.
 */
#include "tools/power_cut/cut_campaign.h"

#include <fmt/format.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <stdexcept>

#include "tools/power_cut/cut_rerun.h"

namespace flashup {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The CPU time of this process; the reruns' processes tell theirs.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

uint32_t op_first_word(const FlashOp& op) { return op.offset / 2; }
// With op_first_word this gives the half-open word range an operation can change, which bounds
// what judge_cuts saves and restores. A program at 0x010020 covers word 0x8010 alone; an erase
// covers its whole sector.
uint32_t op_end_word(const FlashOp& op) {
  return op.erase ? sim::flash_sector_end(op.sector()) / 2 : op.offset / 2 + 1;
}

// Leaves in the flash what a power cut inside the operation leaves; the seed chooses as the chip's does.
sim::CutResult apply_cut(std::span<uint8_t> flash, const FlashOp& op, uint64_t seed, const sim::FlashTiming& timing) {
  uint32_t w = op.offset / 2;
  // The value passed is the one the finished operation would leave: 0xFFFF for an erase, the old
  // word ANDed with the data for a program, as in apply_op. It must be read before cut_inside
  // changes the flash.
  sim::InterruptedOperation io{op.erase, w, op.sector(),
                               static_cast<uint16_t>(op.erase ? 0xFFFF : word_of(flash, w) & op.value),
                               op.end_ns - op.start_ns};
  uint64_t random = seed;
  return sim::cut_inside(flash, io, timing, random);
}

// A rerun's verdict on a cut: how it ended and, when its final flash differs from the uncut update's, where.
void settle_cut(Cut& cut, const RerunVerdict& r, std::span<const uint8_t> uncut) {
  cut.rerun_end = r.end;
  // The check pass settles a copy of a cut that already carries a verdict, so old violations are
  // dropped here and rerun_end is replaced, not extended.
  cut.violations.clear();
  for (const auto& v : r.violations) cut.violations.push_back("rerun: " + v);
  cut.recovered = r.code_ok && r.violations.empty() && !r.difference;
  if (const auto& d = r.difference)
    cut.rerun_end +=
        fmt::format("; its flash differs from the uncut update's at 0x{:06x} ({}: 0x{:02x}, not 0x{:02x})", d->at,
                    flash_area_name(sector_area(sim::flash_sector_of(d->at))), d->value, uncut[d->at]);
}

// Joins neighbouring operations with equal states into windows that cover the update's time
// without gaps. op_states[i] belongs to a cut inside ops[i], so its window opens when that
// operation starts; the pauses between operations count to the window already open.
std::vector<Window> make_windows(const Campaign& c, std::span<const BoardState> op_states) {
  std::vector<Window> windows;
  auto open = [&](uint64_t t, size_t op, const BoardState& s) {
    // An equal state only lengthens the open window, so two adjacent windows always differ.
    if (!windows.empty() && windows.back().state == s) return;
    if (!windows.empty()) {
      windows.back().end_ns = t;
      windows.back().end_op = op;
    }
    Window w;
    w.start_ns = t;
    w.first_op = op;
    w.state = s;
    windows.push_back(w);
  };
  open(0, 0, c.before);
  for (size_t i = 0; i < c.ops.size(); ++i) open(c.ops[i].start_ns, i, op_states[i]);
  open(c.ops.empty() ? 0 : c.ops.back().end_ns, c.ops.size(), c.after);
  windows.back().end_ns = c.update_ns;
  windows.back().end_op = c.ops.size();
  size_t k = 0;
  for (Window& w : windows) {
    w.first_cut = k;
    // Cuts are in operation order, so k passes over them once for all windows. A window with
    // first_op equal to end_op, such as the one before the first operation, gets no cuts.
    while (k < c.cuts.size() && c.cuts[k].op < w.end_op) {
      const Cut& cut = c.cuts[k++];
      if (cut.rerun_made()) ++w.reruns;
      if (cut.recovered) ++w.recovered;
    }
    w.end_cut = k;
  }
  return windows;
}

// The words of a flash, as 16-bit values, over [first, end).
std::vector<uint16_t> words_of(std::span<const uint8_t> flash, uint32_t first, uint32_t end) {
  std::vector<uint16_t> out(end - first);
  for (uint32_t w = first; w < end; ++w) out[w - first] = word_of(flash, w);
  return out;
}

}  // namespace

uint16_t word_of(std::span<const uint8_t> flash, uint32_t w) {
  // The low byte comes first: bytes 0x34, 0x12 read as 0x1234.
  return static_cast<uint16_t>(flash[2 * w] | flash[2 * w + 1] << 8);
}

void put_word(std::span<uint8_t> flash, uint32_t w, uint16_t v) {
  flash[2 * w] = static_cast<uint8_t>(v);
  flash[2 * w + 1] = static_cast<uint8_t>(v >> 8);
}

void apply_op(std::span<uint8_t> flash, const FlashOp& op) {
  if (op.erase) {
    // The fill starts at the operation's offset, so a whole sector is erased only because an erase
    // records its sector's first byte.
    std::fill(flash.begin() + op.offset, flash.begin() + sim::flash_sector_end(op.sector()), uint8_t{0xFF});
  } else {
    uint32_t w = op.offset / 2;
    // Programming can clear bits but not set them: 0x0FF0 written over 0xFF00 leaves 0x0F00.
    put_word(flash, w, static_cast<uint16_t>(word_of(flash, w) & op.value));
  }
}

int FlashOp::sector() const { return sim::flash_sector_of(offset); }

FlashArea FlashOp::area() const { return sector_area(sector()); }

std::string FlashOp::text() const {
  return erase ? fmt::format("erase {} (sector {})", number, sector())
               : fmt::format("program {} (0x{:06x})", number, offset);
}

std::string FlashOp::fault() const { return fmt::format("{}:{}", erase ? "cut-erase" : "cut-program", number); }

uint64_t Campaign::time_in(NextStart s) const {
  uint64_t t = 0;
  for (const Window& w : windows)
    if (w.next() == s) t += w.end_ns - w.start_ns;
  return t;
}

// A cut without a rerun here also has recovered false, but that is no verdict, so it is not
// counted.
size_t Campaign::failures() const {
  return static_cast<size_t>(std::ranges::count_if(cuts, [](const Cut& c) { return c.rerun_made() && !c.recovered; }));
}

size_t Campaign::second_failures() const {
  size_t n = 0;
  for (const SecondLevel& s : second) n += s.failures.size();
  return n;
}

uint64_t SecondLevel::brick_ns() const {
  uint64_t t = 0;
  for (const Brick& b : bricks) t += b.end_ns - b.start_ns;
  return t;
}

size_t Campaign::check_failures() const {
  return static_cast<size_t>(std::ranges::count_if(checks, [](const Check& k) { return !k.same; }));
}

// The map remembers the lowest cut index of each run, so runs 7, 9, 7 give full, full, shared,
// with the third cut's shares set to 0. Earlier full or shared marks are overwritten and the
// counts start from zero, so it can be called again after merging. Cuts marked none or elsewhere
// are left alone.
void settle_sharing(Campaign& c) {
  std::map<uint64_t, size_t> first;  // run -> its first cut
  c.full_reruns = c.shared_reruns = 0;
  for (size_t k = 0; k < c.cuts.size(); ++k) {
    Cut& cut = c.cuts[k];
    if (cut.rerun != Rerun::full && cut.rerun != Rerun::shared) continue;
    auto [it, fresh] = first.try_emplace(cut.run, k);
    cut.rerun = fresh ? Rerun::full : Rerun::shared;
    cut.shares = it->second;
    ++(fresh ? c.full_reruns : c.shared_reruns);
  }
}

bool Campaign::uncut_ok() const {
  return sim::reached_code_ok(uncut_end.outcome) && uncut_violations.empty() && after.next() == NextStart::new_update &&
         after.boot == Held::new_release && after.fpga == Held::new_release;
}

std::vector<size_t> choose_cuts(std::span<const FlashOp> ops, uint32_t programs, bool every) {
  std::vector<size_t> chosen;
  std::vector<size_t> program_ops;
  for (size_t i = 0; i < ops.size(); ++i) {
    if (every || ops[i].erase) {
      chosen.push_back(i);
      continue;
    }
    program_ops.push_back(i);
    // The first and the last word program of every sector written.
    bool first = i == 0 || ops[i - 1].erase || ops[i - 1].sector() != ops[i].sector();
    // An erase, another sector or the end of the list closes a stretch of programs. A sector
    // written in two separate stretches therefore gives the ends of both.
    bool last = i + 1 == ops.size() || ops[i + 1].erase || ops[i + 1].sector() != ops[i].sector();
    if (first || last) chosen.push_back(i);
  }
  // More word programs spread evenly over all of them, the first and the last included.
  uint64_t n = program_ops.size();
  // The index k * (n - 1) / (programs - 1) runs from 0 to n - 1: with 10 programs recorded and 4
  // asked for it picks 0, 3, 6 and 9. Asking for one takes the middle, which also avoids a
  // division by zero. Asking for more than n repeats some indices.
  for (uint64_t k = 0; !every && n > 0 && k < programs; ++k)
    chosen.push_back(program_ops[programs == 1 ? n / 2 : k * (n - 1) / (programs - 1)]);
  // judge_cuts compares only the next chosen index with the current operation, so the list must be
  // ascending and free of duplicates; a repeated index would never match again and would block
  // every later cut.
  std::ranges::sort(chosen);
  chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
  return chosen;
}

uint64_t cut_seed(uint64_t seed, const FlashOp& op) {
  // Doubling the number and adding the kind keeps operations apart: program 3 gives 6 and erase 3
  // gives 7. The shifts and multiplications then scatter neighbouring inputs. Since only the
  // campaign's seed and the operation enter, every shard gets the same cuts.
  uint64_t z = seed + 0x9E3779B97F4A7C15ULL * (2 * uint64_t{op.number} + (op.erase ? 1 : 0));
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

std::vector<uint8_t> cut_flash(std::span<const uint8_t> old_flash, std::span<const FlashOp> ops, size_t op,
                               uint64_t seed, const sim::FlashTiming& timing) {
  std::vector<uint8_t> flash(old_flash.begin(), old_flash.end());
  // Replays from the start, so the cost grows with op. The bytes match those judge_cuts sees for
  // the same seed, because both reach apply_cut with the same flash contents.
  for (size_t i = 0; i < op; ++i) apply_op(flash, ops[i]);
  apply_cut(flash, ops[op], seed, timing);
  return flash;
}

JudgedCuts judge_cuts(const References& refs, std::span<const uint8_t> start, std::span<const FlashOp> ops,
                      std::span<const size_t> chosen, uint64_t seed, const sim::FlashTiming& timing,
                      const std::function<bool(size_t cut)>& rerun_here, CutFlashes& flashes) {
  JudgedCuts out;
  out.states.resize(ops.size());
  std::vector<uint8_t> flash(start.begin(), start.end());
  CutJudge judge(refs, flash);
  size_t next = 0;
  for (size_t i = 0; i < ops.size(); ++i) {
    const FlashOp& op = ops[i];
    uint32_t first = op_first_word(op), end = op_end_word(op);
    // Saving just the touched words lets the cut be undone without copying the whole flash for
    // each operation.
    std::vector<uint16_t> before = words_of(flash, first, end);
    uint64_t cseed = cut_seed(seed, op);
    sim::CutResult r = apply_cut(flash, op, cseed, timing);
    out.states[i] = judge.state_with(flash, first, before);
    if (next < chosen.size() && chosen[next] == i) {
      Cut cut;
      cut.op = i;
      cut.seed = cseed;
      cut.cut_ns = op.start_ns + r.elapsed_ns;
      cut.state = out.states[i];
      cut.left = r.cut;
      // The touched words are taken while the flash still holds the cut state, and rerun_here is
      // asked before the push, when the size is still this cut's index. It is not asked about a
      // cut whose boot loader does not start.
      if (boot_loader_starts(cut.next()) && rerun_here(out.cuts.size())) flashes.add(i, words_of(flash, first, end));
      out.cuts.push_back(std::move(cut));
      ++next;
    }
    // The cut is undone before the operation is applied whole: a program ANDs into the word, so
    // bits the cut altered would otherwise carry over. The judge hears of the change last, when
    // the flash holds the finished words.
    for (uint32_t w = first; w < end; ++w) put_word(flash, w, before[w - first]);
    apply_op(flash, op);
    for (uint32_t w = first; w < end; ++w) judge.changed(flash, w, before[w - first]);
  }
  return out;
}

Campaign run_campaign(const CampaignSetup& setup) {
  auto started = Clock::now();
  double cpu_before = cpu_seconds();
  if (setup.old_flash.size() != sim::flash_size)
    throw std::runtime_error(fmt::format("the flash holds {} bytes, not {}", setup.old_flash.size(), sim::flash_size));
  References refs = make_references(parse_image(setup.image_name, setup.image), setup.old_flash);
  Campaign c;
  const sim::FlashTiming& timing = setup.board.flash.timing;
  std::vector<uint8_t> uncut;

  // The uncut update, recording every flash operation.
  {
    sim::Board board(setup.board);
    std::ranges::copy(setup.old_flash, board.flash().contents().begin());
    board.flash().on_operation([&](const sim::FlashOperationStart& o) {
      c.ops.push_back({o.erase, static_cast<uint32_t>(o.number), o.offset, o.value, o.t_ns, o.t_ns + o.span_ns});
    });
    auto t0 = Clock::now();
    c.uncut_end = run_update(board, setup);
    c.run_s = seconds_since(t0);
    for (const sim::Violation& v : board.run().violations().entries())
      c.uncut_violations.push_back(sim::violation_text(v));
    c.update_ns = board.clock().now_ns();
    // The board ends with this block, so its final flash is copied out as the reference for every
    // rerun.
    uncut.assign(board.flash().contents().begin(), board.flash().contents().end());
  }
  c.before = judge_flash(setup.old_flash, refs);
  c.after = judge_flash(uncut, refs);
  {
    // Every later flash is built from the recorded operations and not by the board, so a single
    // unrecorded change would falsify all the cuts.
    std::vector<uint8_t> replay = setup.old_flash;
    for (const FlashOp& op : c.ops) apply_op(replay, op);
    if (replay != uncut)
      throw std::runtime_error(
          "the uncut run's recorded operations do not rebuild its flash: a flash change was not seen");
  }

  // One pass over the operations: the state a cut inside each leaves, judged from the words it touched.
  std::vector<size_t> chosen = choose_cuts(c.ops, setup.programs, setup.every);
  CutFlashes flashes(setup.old_flash, c.ops);
  std::vector<size_t> need;  // the cuts this process reruns, one per flashes entry
  JudgedCuts judged = judge_cuts(
      refs, setup.old_flash, c.ops, chosen, setup.seed, timing,
      [&](size_t k) {
        bool here = setup.shard.holds(k);
        // Each true answer adds one entry to need and one to flashes, so entry j of both, and
        // later verdict j, belong to the same cut.
        if (here) need.push_back(k);
        return here;
      },
      flashes);
  std::vector<BoardState>& op_states = judged.states;
  c.cuts = std::move(judged.cuts);
  // Only cuts whose boot loader starts are marked; the others stay Rerun::none in every shard.
  for (size_t k = 0; k < c.cuts.size(); ++k)
    if (boot_loader_starts(c.cuts[k].next()) && !setup.shard.holds(k)) c.cuts[k].rerun = Rerun::elsewhere;

  // The reruns: one run for cuts whose flashes agree on every word it depends on, forked where they do not.
  if (setup.planned && !setup.planned(c.cuts.size(), need.size(), c.run_s)) {
    // No cut has been settled yet, so these windows show zero reruns and zero recoveries.
    c.windows = make_windows(c, op_states);
    c.host_s = seconds_since(started);
    return c;
  }
  size_t settled = 0;
  Reruns reruns;
  {
    // The reruns' processes never touch the campaign's records: kept out of their forks, with the memory the
    // uncut run and the judging freed given back.
    NotInForks cuts_kept(c.cuts.data(), c.cuts.size() * sizeof(Cut));
    // Each guard takes a vector's address and byte size as they are now, so none of these vectors
    // may be resized before the block ends.
    NotInForks ops_kept(c.ops.data(), c.ops.size() * sizeof(FlashOp));
    NotInForks states_kept(op_states.data(), op_states.size() * sizeof(BoardState));
    NotInForks chosen_kept(chosen.data(), chosen.size() * sizeof(size_t));
    NotInForks need_kept(need.data(), need.size() * sizeof(size_t));
    ::malloc_trim(0);
    reruns = rerun_cuts(
        setup, flashes, uncut, setup.share,
        [&](size_t n) {
          settled += n;
          if (setup.progress) setup.progress(settled, need.size());
        },
        setup.depth >= 2 ? &refs : nullptr);
  }
  double rerun_cpu_s = reruns.cpu_s;
  const std::vector<RerunVerdict>& verdicts = reruns.verdicts;
  for (size_t j = 0; j < need.size(); ++j) {
    Cut& cut = c.cuts[need[j]];
    settle_cut(cut, verdicts[j], uncut);
    // Full is provisional: settle_sharing turns every later cut of the same run into a shared one.
    cut.rerun = Rerun::full;
    cut.run = verdicts[j].run;
  }
  settle_sharing(c);
  for (SecondLevel& sl : reruns.second) {
    // The index counts within need and is translated to one in Campaign::cuts: with need holding
    // 2, 5 and 8, a 1 becomes 5.
    sl.first_cut = need[sl.first_cut];
    c.second.push_back(std::move(sl));
  }
  std::ranges::sort(c.second, {}, &SecondLevel::first_cut);

  // Shared cuts rerun in full, each from its whole flash built afresh: they must give what they were given.
  if (setup.verify > 0) {
    std::vector<size_t> candidates;
    for (size_t k = 0; k < c.cuts.size(); ++k)
      if (c.cuts[k].rerun == Rerun::shared) candidates.push_back(k);
    // Seeding from the campaign's seed makes the sample repeatable. The shuffle spreads it over
    // all shared cuts, and the sort puts the checks back in cut order.
    std::mt19937_64 random(setup.seed);
    std::shuffle(candidates.begin(), candidates.end(), random);
    candidates.resize(std::min<size_t>(candidates.size(), setup.verify));
    std::ranges::sort(candidates);
    Reruns checks = rerun_flashes(
        setup, candidates.size(),
        [&](size_t k) {
          const Cut& cut = c.cuts[candidates[k]];
          return cut_flash(setup.old_flash, c.ops, cut.op, cut.seed, timing);
        },
        uncut);
    rerun_cpu_s += checks.cpu_s;
    const std::vector<RerunVerdict>& full = checks.verdicts;
    for (size_t k = 0; k < candidates.size(); ++k) {
      const Cut& cut = c.cuts[candidates[k]];
      // The full rerun settles a copy, so the shared verdict stays in the campaign and a
      // disagreement is recorded only as a check.
      Cut alone = cut;
      settle_cut(alone, full[k], uncut);
      Check ck{
          candidates[k],
          alone.recovered == cut.recovered && alone.rerun_end == cut.rerun_end && alone.violations == cut.violations,
          {}};
      if (!ck.same)
        ck.difference = fmt::format("shared: {}, {}; in full: {}, {}", cut.recovered ? "recovered" : "not recovered",
                                    cut.rerun_end, alone.recovered ? "recovered" : "not recovered", alone.rerun_end);
      c.checks.push_back(std::move(ck));
    }
  }

  // Built after the verdicts are in, since the windows count reruns and recoveries from the
  // settled cuts.
  c.windows = make_windows(c, op_states);
  c.host_s = seconds_since(started);
  c.cpu_s = cpu_seconds() - cpu_before + rerun_cpu_s;
  return c;
}

}  // namespace flashup
