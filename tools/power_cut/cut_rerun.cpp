#include "tools/power_cut/cut_rerun.h"

#include <fmt/format.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <iostream>
#include <ranges>
#include <set>
#include <stdexcept>

#include "sim/engines/arm_engine.h"
#include "sim/engines/host_engine.h"

namespace flashup {

namespace {

uint32_t first_word(const FlashOp& op) { return op.offset / 2; }
uint32_t end_word(const FlashOp& op) { return op.erase ? sim::flash_sector_end(op.sector()) / 2 : op.offset / 2 + 1; }

}  // namespace

CutFlashes::CutFlashes(std::span<const uint8_t> old_flash, std::span<const FlashOp> ops)
    : old_(old_flash), erases_(sim::flash_sector_count), program_start_(sim::flash_size / 2 + 1, 0) {
  ops_.reserve(ops.size());
  for (size_t i = 0; i < ops.size(); ++i) {
    ops_.push_back({first_word(ops[i]), end_word(ops[i]), ops[i].value, ops[i].erase});
    if (ops[i].erase)
      erases_[static_cast<size_t>(ops[i].sector())].push_back(static_cast<uint32_t>(i));
    else
      ++program_start_[first_word(ops[i]) + 1];
  }
  for (size_t w = 1; w < program_start_.size(); ++w) program_start_[w] += program_start_[w - 1];
  programs_.resize(program_start_.back());
  std::vector<uint32_t> at(program_start_.begin(), program_start_.end() - 1);
  for (size_t i = 0; i < ops.size(); ++i)
    if (!ops[i].erase) programs_[at[first_word(ops[i])]++] = static_cast<uint32_t>(i);
  std::vector<uint8_t> flash(old_flash.begin(), old_flash.end());
  for (size_t i = 0; i < ops_.size(); ++i) {
    if (i % checkpoint_ops == 0) checkpoints_.push_back(flash);
    apply(flash, ops_[i]);
  }
}

void CutFlashes::add(size_t op, std::span<const uint16_t> partial) {
  if (!cuts_.empty() && cuts_.back().op >= op) throw std::logic_error("cuts are added in the operations' order");
  cuts_.push_back({static_cast<uint32_t>(op), static_cast<uint32_t>(partials_.size())});
  partials_.insert(partials_.end(), partial.begin(), partial.end());
}

void CutFlashes::apply(std::vector<uint8_t>& flash, const Op& op) {
  if (op.erase) {
    std::fill(flash.begin() + 2 * op.first, flash.begin() + 2 * op.end, uint8_t{0xFF});
  } else {
    put_word(flash, op.first, static_cast<uint16_t>(word_of(flash, op.first) & op.value));
  }
}

uint16_t CutFlashes::before(size_t op, uint32_t word) const {
  // The word's history: the old value, or erased by the last erase of its sector before ops[op], and ANDed with
  // every program of it since.
  const auto& erases = erases_[static_cast<size_t>(sim::flash_sector_of(word * 2))];
  auto it = std::ranges::lower_bound(erases, op);
  bool erased = it != erases.begin();
  size_t since = erased ? *(it - 1) : 0;
  uint16_t v = erased ? 0xFFFF : word_of(old_, word);
  for (uint32_t k = program_start_[word]; k < program_start_[word + 1] && programs_[k] < op; ++k)
    if (!erased || programs_[k] > since) v &= ops_[programs_[k]].value;
  return v;
}

uint16_t CutFlashes::value(size_t cut, uint32_t word) const {
  const Entry& e = cuts_[cut];
  const Op& op = ops_[e.op];
  if (word >= op.first && word < op.end) return partials_[e.partial + (word - op.first)];
  return before(e.op, word);
}

std::vector<uint8_t> CutFlashes::flash(size_t cut) const {
  const Entry& e = cuts_[cut];
  std::vector<uint8_t> flash = checkpoints_[e.op / checkpoint_ops];
  for (size_t i = e.op / checkpoint_ops * checkpoint_ops; i < e.op; ++i) apply(flash, ops_[i]);
  const Op& op = ops_[e.op];
  for (uint32_t w = op.first; w < op.end; ++w) put_word(flash, w, partials_[e.partial + w - op.first]);
  return flash;
}

void CutFlashes::advance(std::vector<uint8_t>& flash, size_t from, size_t to,
                         const std::function<void(uint32_t word, uint16_t before)>& changed) const {
  // The cut operation's words back to what they held before it, then every operation up to the next cut's
  // and what that one left.
  const Entry& f = cuts_[from];
  const Op& fop = ops_[f.op];
  for (uint32_t w = fop.first; w < fop.end; ++w) {
    uint16_t was = word_of(flash, w);
    put_word(flash, w, before(f.op, w));
    changed(w, was);
  }
  const Entry& t = cuts_[to];
  std::vector<uint16_t> was;
  for (size_t i = f.op; i <= t.op; ++i) {
    const Op& op = ops_[i];
    was.resize(op.end - op.first);
    for (uint32_t w = op.first; w < op.end; ++w) was[w - op.first] = word_of(flash, w);
    if (i < t.op)
      apply(flash, op);
    else
      for (uint32_t w = op.first; w < op.end; ++w) put_word(flash, w, partials_[t.partial + w - op.first]);
    for (uint32_t w = op.first; w < op.end; ++w) changed(w, was[w - op.first]);
  }
}

void CutFlashes::touching(uint32_t word, size_t first, size_t last, std::vector<size_t>& out) const {
  out.clear();
  const auto& erases = erases_[static_cast<size_t>(sim::flash_sector_of(word * 2))];
  for (auto it = std::ranges::lower_bound(erases, first); it != erases.end() && *it <= last; ++it) out.push_back(*it);
  for (uint32_t k = program_start_[word]; k < program_start_[word + 1]; ++k)
    if (programs_[k] >= first && programs_[k] <= last) out.push_back(programs_[k]);
  std::ranges::sort(out);
}

NotInForks::NotInForks(const void* data, size_t bytes) {
  auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  auto first = (reinterpret_cast<uintptr_t>(data) + page - 1) / page * page;
  auto end = (reinterpret_cast<uintptr_t>(data) + bytes) / page * page;
  if (end <= first) return;
  // Only a saving: where the kernel refuses, the pages are copied as before.
  if (::madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTFORK) != 0) return;
  start_ = reinterpret_cast<void*>(first);
  size_ = end - first;
}

NotInForks::~NotInForks() {
  if (size_ > 0) ::madvise(start_, size_, MADV_DOFORK);
}

sim::RunEnd run_update(sim::Board& board, const CampaignSetup& setup) {
  if (setup.engine == CampaignEngine::arm) {
    sim::ArmStats stats;
    try {
      return sim::run_arm(board, setup.image, setup.load_addr, stats);
    } catch (const sim::ArmLoadError& e) {
      throw std::runtime_error(fmt::format("{}: {}", setup.image_name, e.what()));
    }
  }
  board.load(setup.load_addr, setup.image);
  if (!setup.entry) return sim::run_program(board, setup.load_addr);
  sim::reset_program_state();
  sim::RunEnd end = sim::run_call(board, [&] { return setup.entry(setup.load_addr); });
  if (end.outcome == sim::Outcome::returned) board.run().end(sim::Outcome::returned, {}, end.value);
  return *board.run().result();
}

std::string end_text(const sim::RunEnd& end) {
  return end.detail.empty() ? std::string(sim::outcome_name(end.outcome))
                            : fmt::format("{} ({})", sim::outcome_name(end.outcome), end.detail);
}

namespace {

// Cuts [first, end) of the CutFlashes.
struct Range {
  size_t first = 0, end = 0;
};
using CutSet = std::vector<Range>;

size_t count(const CutSet& s) {
  size_t n = 0;
  for (const Range& r : s) n += r.end - r.first;
  return n;
}

// The first byte from `from` on where two flashes differ; a.size() when none does. Equal stretches are passed
// eight bytes at a time.
uint32_t first_difference(std::span<const uint8_t> a, std::span<const uint8_t> b, uint32_t from) {
  auto n = static_cast<uint32_t>(a.size());
  while (from < n && from % 8 != 0 && a[from] == b[from]) ++from;
  while (from + 8 <= n && std::memcmp(a.data() + from, b.data() + from, 8) == 0) from += 8;
  while (from < n && a[from] == b[from]) ++from;
  return from;
}

uint64_t mix(uint64_t h, uint64_t x) {
  uint64_t z = h + 0x9E3779B97F4A7C15ULL * (x + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Bytes to and from a file.
class Writer {
 public:
  void u64(uint64_t v) { bytes_.append(reinterpret_cast<const char*>(&v), sizeof v); }
  void text(const std::string& s) {
    u64(s.size());
    bytes_ += s;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool done() const { return bytes_.empty(); }
  uint64_t u64() {
    uint64_t v = 0;
    take(&v, sizeof v);
    return v;
  }
  std::string text() {
    std::string s(u64(), '\0');
    take(s.data(), s.size());
    return s;
  }

 private:
  void take(void* to, size_t n) {
    if (n > bytes_.size()) throw std::runtime_error("a rerun's result came back short");
    std::memcpy(to, bytes_.data(), n);
    bytes_.remove_prefix(n);
  }
  std::string_view bytes_;
};

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// A process-shared semaphore: the tokens of the processes allowed to run at once.
class Tokens {
 public:
  explicit Tokens(unsigned n) {
    void* p = ::mmap(nullptr, sizeof(sem_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
      throw std::runtime_error(fmt::format("cannot share the reruns' tokens: {}", std::strerror(errno)));
    sem_ = static_cast<sem_t*>(p);
    ::sem_init(sem_, 1, std::max(1u, n));
  }
  ~Tokens() {
    ::sem_destroy(sem_);
    ::munmap(sem_, sizeof(sem_t));
  }
  Tokens(const Tokens&) = delete;
  Tokens& operator=(const Tokens&) = delete;
  void take() {
    while (::sem_wait(sem_) != 0 && errno == EINTR) {
    }
  }
  void give() { ::sem_post(sem_); }

 private:
  sem_t* sem_ = nullptr;
};

// A scratch folder for the processes' results, removed with everything in it.
class ResultFolder {
 public:
  ResultFolder() {
    std::string name = (std::filesystem::temp_directory_path() / "flashup-reruns-XXXXXX").string();
    if (!::mkdtemp(name.data()))
      throw std::runtime_error(fmt::format("cannot make a folder for the reruns: {}", std::strerror(errno)));
    path_ = name;
  }
  ~ResultFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ResultFolder(const ResultFolder&) = delete;
  ResultFolder& operator=(const ResultFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Where the reruns' cuts' flashes come from.
struct Source {
  const CampaignSetup& setup;
  std::span<const uint8_t> uncut;
  const CutFlashes* flashes = nullptr;                         // the cuts' flashes, word by word; or
  std::function<std::vector<uint8_t>(size_t cut)> make_flash;  // each cut's whole flash, each rerun alone
  bool share = true;
  const References* refs = nullptr;  // set: each run with a recovered cut is cut again (SecondLevel)
};

// What the processes of one set of reruns share: their tokens and where their results go.
struct Job {
  const Source& source;
  Tokens& tokens;
  const std::filesystem::path& folder;
  int progress_fd = -1;
};

// Runs the reruns of `groups` (each a process of its own from the start), at most `jobs` processes at a time, and
// gives every cut's verdict.
Reruns run_processes(const Source& source, std::vector<CutSet> groups, size_t cuts,
                     const std::function<void(size_t)>& progress, unsigned jobs);

// One process of the reruns: the cuts it goes on with, and what its run has depended on so far.
class RerunProcess {
 public:
  RerunProcess(const Job& job, CutSet cuts) : job_(job), src_(job.source), cuts_(std::move(cuts)) {}

  // Splits the groups over processes: this one goes on with the largest, a child with each other one. A parent
  // gives its token to the child and waits for another.
  void split(std::vector<CutSet> groups) {
    size_t keep = 0;
    for (size_t g = 1; g < groups.size(); ++g)
      if (count(groups[g]) > count(groups[keep])) keep = g;
    for (size_t g = 0; g < groups.size(); ++g) {
      if (g == keep) continue;
      pid_t pid = ::fork();
      if (pid < 0) throw std::runtime_error(fmt::format("cannot start a rerun: {}", std::strerror(errno)));
      if (pid == 0) {
        cuts_ = std::move(groups[g]);
        return;
      }
      job_.tokens.take();
    }
    cuts_ = std::move(groups[keep]);
  }

  // The run of this process, from its first cut's flash, and its results.
  void run() {
    std::vector<uint8_t> start =
        src_.flashes ? src_.flashes->flash(cuts_.front().first) : src_.make_flash(cuts_.front().first);
    sim::Board board(src_.setup.board);
    std::ranges::copy(start, board.flash().contents().begin());
    sim::FlashReadLog log;
    if (src_.flashes) log.supply = [this](uint32_t w) { return supply(w); };
    board.flash().log_reads(&log);
    if (src_.refs)
      board.flash().on_operation([this](const sim::FlashOperationStart& o) {
        ops_.push_back({o.erase, static_cast<uint32_t>(o.number), o.offset, o.value, o.t_ns, o.t_ns + o.span_ns});
      });
    sim::RunEnd end = run_update(board, src_.setup);
    board.flash().log_reads(nullptr);
    recovery_ns_ = board.clock().now_ns();
    RerunVerdict v;
    v.end = end_text(end);
    v.code_ok = sim::reached_code_ok(end.outcome);
    for (const sim::Violation& x : board.run().violations().entries()) v.violations.push_back(sim::violation_text(x));
    v.run = src_.share ? read_hash_ : mix(read_hash_, cuts_.front().first);
    write_results(v, board.flash().contents(), log.changed);
  }

  // The cuts' results in the folder, then this process's token back and the number of cuts to the campaign.
  void write_results(const RerunVerdict& v, std::span<const uint8_t> after, const std::vector<bool>& changed) {
    std::optional<Difference> run_first;
    for (uint32_t b = first_difference(after, src_.uncut, 0); b < after.size() && !run_first;
         b = first_difference(after, src_.uncut, b + 1))
      if (changed[b / 2]) run_first = Difference{b, after[b]};
    std::vector<std::pair<size_t, std::optional<Difference>>> settled;
    auto put = [&](size_t cut, std::optional<Difference> d) { settled.emplace_back(cut, d); };
    if (!src_.flashes) {
      size_t cut = cuts_.front().first;
      std::optional<Difference> d;
      if (uint32_t b = first_difference(after, src_.uncut, 0); b < after.size()) d = Difference{b, after[b]};
      put(cut, d);
    } else {
      // Each cut's own words where the run left them: the words that differ from the uncut flash, kept up to
      // date while the flash goes from one cut's to the next's.
      size_t first = cuts_.front().first;
      std::vector<uint8_t> flash = src_.flashes->flash(first);
      std::set<uint32_t> differing;
      auto note = [&](uint32_t w, uint16_t) {
        if (changed[w]) return;
        if (word_of(flash, w) != word_of(src_.uncut, w))
          differing.insert(w);
        else
          differing.erase(w);
      };
      for (uint32_t b = first_difference(flash, src_.uncut, 0); b < flash.size();
           b = first_difference(flash, src_.uncut, (b / 2 + 1) * 2))
        if (!changed[b / 2]) differing.insert(b / 2);
      size_t at = first;
      for (const Range& r : cuts_) {
        for (size_t k = r.first; k < r.end; ++k) {
          if (k != at) src_.flashes->advance(flash, at, k, note);
          at = k;
          std::optional<Difference> d = run_first;
          if (!differing.empty()) {
            uint32_t w = *differing.begin();
            uint32_t b = flash[2 * w] != src_.uncut[2 * w] ? 2 * w : 2 * w + 1;
            if (!d || b < d->at) d = Difference{b, flash[b]};
          }
          put(k, d);
        }
      }
    }
    Writer out;
    out.text(v.end);
    out.u64(v.code_ok);
    out.u64(v.violations.size());
    for (const auto& x : v.violations) out.text(x);
    out.u64(v.run);
    out.u64(settled.size());
    for (const auto& [cut, d] : settled) {
      out.u64(cut);
      out.u64(d ? d->at : UINT64_MAX);
      out.u64(d ? d->value : 0);
    }
    // A second level for the run's first recovered cut: the others that recovered have the same flash all along
    // the run (its changed words, and the uncut flash's elsewhere).
    bool clean = v.code_ok && v.violations.empty();
    auto recovered = [&](const auto& e) { return clean && !e.second; };
    auto first = std::ranges::find_if(settled, recovered);
    out.u64(src_.refs && first != settled.end());
    if (src_.refs && first != settled.end()) {
      SecondLevel sl = second_level(first->first);
      sl.stands_for = static_cast<size_t>(std::ranges::count_if(settled, recovered));
      for (uint64_t x : {sl.first_cut, sl.stands_for, sl.recovery_ns, sl.ops, sl.cuts, sl.third_runs, sl.runs})
        out.u64(x);
      out.u64(sl.bricks.size());
      for (const SecondLevel::Brick& b : sl.bricks)
        for (uint64_t x : {b.start_ns, b.end_ns, b.first_op, b.end_op}) out.u64(x);
      out.u64(sl.failures.size());
      for (const auto& f : sl.failures) out.text(f);
    }
    std::ofstream(job_.folder / std::to_string(cuts_.front().first), std::ios::binary) << out.bytes();
    done();
  }

  // The recovery run of the cut, cut again inside each of its operations: the windows in which the board would
  // not start, and a third run from sampled second cuts.
  SecondLevel second_level(size_t cut) {
    SecondLevel sl;
    sl.first_cut = cut;
    sl.recovery_ns = recovery_ns_;
    sl.ops = ops_.size();
    const std::vector<uint8_t> start = src_.flashes->flash(cut);
    std::vector<size_t> chosen = choose_cuts(ops_, src_.setup.second_programs, false);
    CutFlashes flashes(start, ops_);
    std::vector<size_t> rerun;  // the second cuts with a third run, one per flashes entry
    JudgedCuts judged = judge_cuts(
        *src_.refs, start, ops_, chosen, src_.setup.seed, src_.setup.board.flash.timing,
        [&](size_t k) {
          rerun.push_back(k);
          return true;
        },
        flashes);
    for (size_t i = 0; i < ops_.size(); ++i) {
      if (judged.states[i].next() != NextStart::no_start) continue;
      uint64_t end_ns = i + 1 < ops_.size() ? ops_[i + 1].start_ns : ops_[i].end_ns;
      if (!sl.bricks.empty() && sl.bricks.back().end_op == i) {
        sl.bricks.back().end_op = i + 1;
        sl.bricks.back().end_ns = end_ns;
      } else {
        sl.bricks.push_back({ops_[i].start_ns, end_ns, i, i + 1});
      }
    }
    sl.cuts = judged.cuts.size();
    sl.third_runs = rerun.size();
    std::vector<CutSet> groups;
    if (!rerun.empty()) groups.push_back({{0, rerun.size()}});
    Source third{src_.setup, src_.uncut, &flashes, {}, src_.share, nullptr};
    // One process at a time, on this process's token: the other runs' second levels use the others.
    Reruns r = run_processes(third, std::move(groups), rerun.size(), {}, 1);
    extra_cpu_us_ += static_cast<uint64_t>(r.cpu_s * 1e6);
    std::set<uint64_t> runs;
    for (size_t j = 0; j < rerun.size(); ++j) {
      const RerunVerdict& t = r.verdicts[j];
      runs.insert(t.run);
      if (t.code_ok && t.violations.empty() && !t.difference) continue;
      const Cut& second = judged.cuts[rerun[j]];
      std::string why = t.end;
      for (const auto& x : t.violations) why += "; " + x;
      if (t.difference) why += fmt::format("; its flash differs from the uncut update's at 0x{:06x}", t.difference->at);
      sl.failures.push_back(fmt::format("{} --seed {}: {}", ops_[second.op].fault(), second.seed, why));
    }
    sl.runs = runs.size();
    return sl;
  }

  // Gives the token back, tells the campaign how many cuts are settled, waits for the children and ends.
  [[noreturn]] void done(int status = 0) {
    job_.tokens.give();
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    std::array<uint64_t, 2> message{
        count(cuts_), static_cast<uint64_t>((u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000 + u.ru_utime.tv_usec +
                                            u.ru_stime.tv_usec) +
                          extra_cpu_us_};
    write_all(job_.progress_fd, std::string_view(reinterpret_cast<const char*>(message.data()), sizeof message));
    while (::wait(nullptr) > 0 || errno == EINTR) {
    }
    _exit(status);
  }

  [[noreturn]] void fail(const std::string& why) {
    std::string name = "error-" + (cuts_.empty() ? std::string("start") : std::to_string(cuts_.front().first));
    std::ofstream(job_.folder / name) << why;
    done(1);
  }

 private:
  // The value a word holds in this process's cuts' flashes as the run first depends on it; where they differ,
  // the cuts are split by value first.
  uint16_t supply(uint32_t w) {
    if (cuts_.size() > 1 || cuts_.front().end - cuts_.front().first > 1) split_by(w);
    uint16_t v = src_.flashes->value(cuts_.front().first, w);
    read_hash_ = mix(read_hash_, uint64_t{w} << 16 | v);
    return v;
  }

  // Splits this process's cuts by the value the word holds in their flashes, when they hold more than one.
  void split_by(uint32_t w) {
    // No operation from the first cut's to the last cut's may change the word: every cut holds the same value.
    src_.flashes->touching(w, src_.flashes->op(cuts_.front().first), src_.flashes->op(cuts_.back().end - 1), touching_);
    if (touching_.empty()) return;
    std::vector<std::pair<uint16_t, CutSet>> groups;
    auto add = [&](size_t first, size_t end) {
      uint16_t v = src_.flashes->value(first, w);
      auto it = std::ranges::find(groups, v, &std::pair<uint16_t, CutSet>::first);
      if (it == groups.end()) {
        groups.push_back({v, {}});
        it = groups.end() - 1;
      }
      if (!it->second.empty() && it->second.back().end == first)
        it->second.back().end = end;
      else
        it->second.push_back({first, end});
    };
    for (const Range& r : cuts_) {
      src_.flashes->touching(w, src_.flashes->op(r.first), src_.flashes->op(r.end - 1), touching_);
      // Between two operations that may change the word, every cut's flash holds the same value there.
      size_t at = r.first;
      for (size_t t : touching_) {
        size_t below = *std::ranges::partition_point(std::views::iota(at, r.end),
                                                     [&](size_t k) { return src_.flashes->op(k) < t; });
        if (below > at) add(at, below);
        at = below;
        if (at < r.end && src_.flashes->op(at) == t) {
          add(at, at + 1);
          ++at;
        }
      }
      if (at < r.end) add(at, r.end);
    }
    if (groups.size() > 1) {
      std::vector<CutSet> sets;
      for (auto& g : groups) sets.push_back(std::move(g.second));
      split(std::move(sets));
    }
  }

  const Job& job_;
  const Source& src_;
  CutSet cuts_;
  std::vector<FlashOp> ops_;  // with src_.refs: the run's flash operations
  uint64_t recovery_ns_ = 0;
  uint64_t extra_cpu_us_ = 0;  // the CPU time of the third runs this process waited for
  uint64_t read_hash_ = 0;
  std::vector<size_t> touching_;
};

Reruns run_processes(const Source& source, std::vector<CutSet> groups, size_t cuts,
                     const std::function<void(size_t)>& progress, unsigned jobs) {
  Reruns out;
  if (groups.empty()) {
    out.verdicts.resize(cuts);
    return out;
  }
  Tokens tokens(jobs);
  ResultFolder folder;
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error(fmt::format("cannot start the reruns: {}", std::strerror(errno)));
  std::fflush(nullptr);
  std::cout.flush();
  std::cerr.flush();
  pid_t root = ::fork();
  if (root < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw std::runtime_error(fmt::format("cannot start the reruns: {}", std::strerror(errno)));
  }
  if (root == 0) {
    ::close(fds[0]);
    ::signal(SIGCHLD, SIG_IGN);  // the processes' children are reaped as they end
    Job job{source, tokens, folder.path(), fds[1]};
    tokens.take();
    RerunProcess p(job, {});
    try {
      p.split(std::move(groups));
      p.run();
    } catch (const std::exception& e) {
      p.fail(e.what());
    }
  }
  ::close(fds[1]);
  // Each process tells, as it ends, how many cuts it settled and the CPU time it took (its children's are not
  // counted for the campaign's process: they are reaped as they end).
  for (;;) {
    std::array<uint64_t, 2> message{};
    ssize_t got = ::read(fds[0], message.data(), sizeof message);
    if (got < 0 && errno == EINTR) continue;
    if (got != sizeof message) break;
    out.cpu_s += static_cast<double>(message[1]) / 1e6;
    if (progress) progress(message[0]);
  }
  ::close(fds[0]);
  int status = 0;
  // A rerun process's own reruns are reaped as they end (ECHILD).
  while (::waitpid(root, &status, 0) < 0 && errno == EINTR) {
  }

  // Made only now: the processes are forked from this one, and a fork costs with every page it holds.
  out.verdicts.resize(cuts);
  std::vector<RerunVerdict>& verdicts = out.verdicts;
  std::vector<bool> settled(cuts, false);
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (entry.path().filename().string().starts_with("error-")) throw std::runtime_error(bytes);
    Reader r(bytes);
    RerunVerdict v;
    v.end = r.text();
    v.code_ok = r.u64() != 0;
    for (uint64_t n = r.u64(); n > 0; --n) v.violations.push_back(r.text());
    v.run = r.u64();
    for (uint64_t n = r.u64(); n > 0; --n) {
      size_t cut = r.u64();
      uint64_t at = r.u64();
      auto value = static_cast<uint8_t>(r.u64());
      if (cut >= cuts || settled[cut]) throw std::runtime_error("a rerun settled a cut that was not its own");
      settled[cut] = true;
      verdicts[cut] = v;
      if (at != UINT64_MAX) verdicts[cut].difference = Difference{static_cast<uint32_t>(at), value};
    }
    if (r.u64() != 0) {
      SecondLevel sl;
      for (uint64_t* x : {&sl.first_cut, &sl.stands_for, &sl.recovery_ns, &sl.ops, &sl.cuts, &sl.third_runs, &sl.runs})
        *x = r.u64();
      for (uint64_t n = r.u64(); n > 0; --n) {
        SecondLevel::Brick b;
        for (uint64_t* x : {&b.start_ns, &b.end_ns, &b.first_op, &b.end_op}) *x = r.u64();
        sl.bricks.push_back(b);
      }
      for (uint64_t n = r.u64(); n > 0; --n) sl.failures.push_back(r.text());
      out.second.push_back(std::move(sl));
    }
  }
  if (std::ranges::find(settled, false) != settled.end())
    throw std::runtime_error(WIFSIGNALED(status) ? fmt::format("a rerun failed: signal {}", WTERMSIG(status))
                                                 : "a rerun failed: a process ended without its results");
  return out;
}

}  // namespace

Reruns rerun_cuts(const CampaignSetup& setup, const CutFlashes& flashes, std::span<const uint8_t> uncut, bool share,
                  const std::function<void(size_t cuts)>& progress, const References* refs) {
  std::vector<CutSet> groups;
  if (flashes.size() > 0) {
    if (share)
      groups.push_back({{0, flashes.size()}});
    else
      for (size_t k = 0; k < flashes.size(); ++k) groups.push_back({{k, k + 1}});
  }
  return run_processes({setup, uncut, &flashes, {}, share, refs}, std::move(groups), flashes.size(), progress,
                       setup.jobs);
}

Reruns rerun_flashes(const CampaignSetup& setup, size_t count,
                     const std::function<std::vector<uint8_t>(size_t)>& make_flash, std::span<const uint8_t> uncut) {
  std::vector<CutSet> groups;
  for (size_t k = 0; k < count; ++k) groups.push_back({{k, k + 1}});
  return run_processes({setup, uncut, nullptr, make_flash, false, nullptr}, std::move(groups), count, {}, setup.jobs);
}

}  // namespace flashup
