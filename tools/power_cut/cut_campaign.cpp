#include "tools/power_cut/cut_campaign.h"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <list>
#include <map>
#include <random>
#include <stdexcept>

#include "update/entry.h"
#include "sim/engines/arm_engine.h"
#include "sim/engines/host_engine.h"

namespace flashup {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double cpu_seconds() {
  double s = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    ::getrusage(who, &u);
    s += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  return s;
}

uint16_t word_of(std::span<const uint8_t> flash, uint32_t w) {
  return static_cast<uint16_t>(flash[2 * w] | flash[2 * w + 1] << 8);
}

void put_word(std::span<uint8_t> flash, uint32_t w, uint16_t v) {
  flash[2 * w] = static_cast<uint8_t>(v);
  flash[2 * w + 1] = static_cast<uint8_t>(v >> 8);
}

uint32_t op_first_word(const FlashOp& op) { return op.offset / 2; }
uint32_t op_end_word(const FlashOp& op) {
  return op.erase ? sim::flash_sector_end(op.sector()) / 2 : op.offset / 2 + 1;
}

// Applies a whole operation to a flash, as the chip completes it.
void apply_op(std::span<uint8_t> flash, const FlashOp& op) {
  if (op.erase) {
    std::fill(flash.begin() + op.offset, flash.begin() + sim::flash_sector_end(op.sector()), uint8_t{0xFF});
  } else {
    uint32_t w = op.offset / 2;
    put_word(flash, w, static_cast<uint16_t>(word_of(flash, w) & op.value));
  }
}

// Leaves in the flash what a power cut inside the operation leaves; the seed chooses as the chip's does.
sim::CutResult apply_cut(std::span<uint8_t> flash, const FlashOp& op, uint64_t seed, const sim::FlashTiming& timing) {
  uint32_t w = op.offset / 2;
  sim::InterruptedOperation io{op.erase, w, op.sector(), static_cast<uint16_t>(op.erase ? 0xFFFF : word_of(flash, w) & op.value),
                               op.end_ns - op.start_ns};
  uint64_t random = seed;
  return sim::cut_inside(flash, io, timing, random);
}

// The program's entry run on the board from the loader's state, as `flashup run` runs it.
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

// A byte of a rerun's final flash that differs from the uncut flash, and the value there.
struct Difference {
  uint32_t at = 0;
  uint8_t value = 0;
};

// A full rerun: how it ended, and what it depends on and changed.
struct RerunResult {
  std::string end;
  bool code_ok = false;
  std::vector<std::string> violations;
  std::optional<Difference> difference;          // first byte of its final flash that differs from the uncut flash
  std::optional<Difference> changed_difference;  // ... among the words it changed
  std::vector<uint32_t> read_words;            // sorted
  std::vector<uint16_t> read_values;
  std::vector<bool> changed;                   // per word
};

// The rerun's verdict for a cut whose rerun's final flash differs first from the uncut flash at `diff`.
void settle_cut(Cut& cut, const RerunResult& r, std::optional<Difference> diff, std::span<const uint8_t> uncut) {
  cut.rerun_end = r.end;
  cut.violations.clear();
  for (const auto& v : r.violations) cut.violations.push_back("rerun: " + v);
  cut.recovered = r.code_ok && r.violations.empty() && !diff;
  if (diff)
    cut.rerun_end += fmt::format("; its flash differs from the uncut update's at 0x{:06x} ({}: 0x{:02x}, not 0x{:02x})",
                                 diff->at, flash_area_name(sector_area(sim::flash_sector_of(diff->at))), diff->value,
                                 uncut[diff->at]);
}

// The first difference of the final flash of a cut that shares a rerun: the rerun's among the words it changed,
// or the cut flash's own among the others.
std::optional<Difference> shared_difference(const RerunResult& r, std::span<const uint8_t> flash,
                                            std::span<const uint8_t> uncut) {
  uint32_t end = r.changed_difference ? r.changed_difference->at : static_cast<uint32_t>(flash.size());
  for (uint32_t b = 0; b < end; ++b)
    if (!r.changed[b / 2] && flash[b] != uncut[b]) return Difference{b, flash[b]};
  return r.changed_difference;
}

// Runs the update from a cut flash, noting what it depends on.
RerunResult rerun(std::span<const uint8_t> flash, const CampaignSetup& setup, std::span<const uint8_t> uncut) {
  sim::Board board(setup.board);
  std::ranges::copy(flash, board.flash().contents().begin());
  sim::FlashReadLog log;
  board.flash().log_reads(&log);
  sim::RunEnd end = run_update(board, setup);
  board.flash().log_reads(nullptr);
  RerunResult r;
  r.end = end_text(end);
  r.code_ok = sim::reached_code_ok(end.outcome);
  for (const sim::Violation& v : board.run().violations().entries()) r.violations.push_back(sim::violation_text(v));
  auto after = board.flash().contents();
  for (uint32_t b = 0; b < after.size() && !r.changed_difference; ++b) {
    if (after[b] == uncut[b]) continue;
    if (!r.difference) r.difference = Difference{b, after[b]};
    if (log.changed[b / 2]) r.changed_difference = Difference{b, after[b]};
  }
  for (uint32_t w = 0; w < log.seen.size(); ++w) {
    if (!log.seen[w]) continue;
    r.read_words.push_back(w);
    r.read_values.push_back(log.value[w]);
  }
  r.changed = std::move(log.changed);
  return r;
}

// Bytes through a pipe.
class Writer {
 public:
  void u64(uint64_t v) { bytes_.append(reinterpret_cast<const char*>(&v), sizeof v); }
  void text(const std::string& s) {
    u64(s.size());
    bytes_ += s;
  }
  template <typename T>
  void array(const std::vector<T>& v) {
    u64(v.size());
    bytes_.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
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
  template <typename T>
  std::vector<T> array() {
    std::vector<T> v(u64());
    take(v.data(), v.size() * sizeof(T));
    return v;
  }

 private:
  void take(void* to, size_t n) {
    if (n > bytes_.size()) throw std::runtime_error("a rerun's result came back short");
    std::memcpy(to, bytes_.data(), n);
    bytes_.remove_prefix(n);
  }
  std::string_view bytes_;
};

std::string encode(const RerunResult& r) {
  Writer w;
  w.text(r.end);
  w.u64(r.code_ok);
  w.u64(r.violations.size());
  for (const auto& v : r.violations) w.text(v);
  for (const auto& d : {r.difference, r.changed_difference}) {
    w.u64(d ? d->at : UINT64_MAX);
    w.u64(d ? d->value : 0);
  }
  w.array(r.read_words);
  w.array(r.read_values);
  std::vector<uint8_t> changed(r.changed.size());
  for (size_t i = 0; i < changed.size(); ++i) changed[i] = r.changed[i];
  w.array(changed);
  return w.bytes();
}

RerunResult decode(std::string_view bytes) {
  Reader in(bytes);
  RerunResult r;
  r.end = in.text();
  r.code_ok = in.u64() != 0;
  for (uint64_t n = in.u64(); n > 0; --n) r.violations.push_back(in.text());
  for (auto* d : {&r.difference, &r.changed_difference}) {
    uint64_t at = in.u64();
    auto value = static_cast<uint8_t>(in.u64());
    if (at != UINT64_MAX) *d = Difference{static_cast<uint32_t>(at), value};
  }
  r.read_words = in.array<uint32_t>();
  r.read_values = in.array<uint16_t>();
  auto changed = in.array<uint8_t>();
  r.changed.assign(changed.begin(), changed.end());
  return r;
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Full reruns in forked processes, each from a cut flash that the child builds itself, at most `jobs` at a time.
class Reruns {
 public:
  Reruns(const CampaignSetup& setup, std::span<const uint8_t> uncut) : setup_(setup), uncut_(uncut) {}
  ~Reruns() {
    for (auto& [id, c] : running_) {
      ::kill(c.pid, SIGKILL);
      ::waitpid(c.pid, nullptr, 0);
      ::close(c.fd);
    }
  }
  Reruns(const Reruns&) = delete;
  Reruns& operator=(const Reruns&) = delete;

  bool full() const { return running_.size() >= std::max(1u, setup_.jobs); }
  size_t running() const { return running_.size(); }
  bool busy_with(size_t id) const { return running_.contains(id); }

  // Starts a rerun with the given id from the flash that make_flash builds in the child.
  void start(size_t id, const std::function<std::vector<uint8_t>()>& make_flash) {
    int fds[2];
    std::fflush(nullptr);
    std::cout.flush();
    std::cerr.flush();
    if (::pipe(fds) != 0) throw std::runtime_error(fmt::format("cannot start a rerun: {}", std::strerror(errno)));
    pid_t pid = ::fork();
    if (pid < 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      throw std::runtime_error(fmt::format("cannot start a rerun: {}", std::strerror(errno)));
    }
    if (pid == 0) {
      ::close(fds[0]);
      int status = 0;
      try {
        write_all(fds[1], "R" + encode(rerun(make_flash(), setup_, uncut_)));
      } catch (const std::exception& e) {
        write_all(fds[1], std::string("E") + e.what());
        status = 1;
      }
      ::close(fds[1]);
      _exit(status);
    }
    ::close(fds[1]);
    running_[id] = {pid, fds[0], {}};
  }

  // Waits until a rerun has finished; its id and result.
  std::pair<size_t, RerunResult> next() {
    for (;;) {
      std::vector<pollfd> fds;
      std::vector<size_t> ids;
      for (const auto& [id, c] : running_) {
        fds.push_back({c.fd, POLLIN, 0});
        ids.push_back(id);
      }
      if (fds.empty()) throw std::logic_error("no rerun is running");
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error(fmt::format("waiting for the reruns: {}", std::strerror(errno)));
      }
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        if (auto done = take(ids[i])) return {ids[i], std::move(*done)};
      }
    }
  }

 private:
  struct Child {
    pid_t pid;
    int fd;
    std::string data;
  };

  std::optional<RerunResult> take(size_t id) {
    Child& c = running_[id];
    char buffer[1 << 16];
    ssize_t n = ::read(c.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) return std::nullopt;
    if (n > 0) {
      c.data.append(buffer, static_cast<size_t>(n));
      return std::nullopt;
    }
    Child done = std::move(c);
    running_.erase(id);
    ::close(done.fd);
    int status = 0;
    ::waitpid(done.pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || done.data.empty() || done.data[0] != 'R') {
      std::string why = !done.data.empty() && done.data[0] == 'E' ? done.data.substr(1)
                        : WIFSIGNALED(status)                     ? fmt::format("signal {}", WTERMSIG(status))
                                                                  : fmt::format("exit status {}", WEXITSTATUS(status));
      throw std::runtime_error(fmt::format("a rerun failed: {}", why));
    }
    return decode(std::string_view(done.data).substr(1));
  }

  const CampaignSetup& setup_;
  std::span<const uint8_t> uncut_;
  std::map<size_t, Child> running_;
};

// A full rerun kept for sharing: how many of its read words, and of its unchanged words, the current flash holds
// differently (from the read values, and from the uncut flash).
struct Shared {
  size_t cut = 0;  // the cut that ran it
  RerunResult result;
  std::vector<bool> read;  // per word
  int64_t read_differing = 0, unchanged_differing = 0;

  uint16_t read_value(uint32_t w) const {
    auto it = std::ranges::lower_bound(result.read_words, w);
    return result.read_values[static_cast<size_t>(it - result.read_words.begin())];
  }
  // The counts' change when word w goes from `before` to `after`.
  std::pair<int64_t, int64_t> delta(uint32_t w, uint16_t before, uint16_t after, std::span<const uint8_t> uncut) const {
    int64_t r = 0, u = 0;
    if (read[w]) {
      uint16_t v = read_value(w);
      r = static_cast<int64_t>(after != v) - (before != v);
    }
    if (!result.changed[w]) {
      uint16_t f = word_of(uncut, w);
      u = static_cast<int64_t>(after != f) - (before != f);
    }
    return {r, u};
  }
};

// What the reruns share, kept up to date while the flash goes through the update's operations.
class SharedRuns {
 public:
  explicit SharedRuns(std::span<const uint8_t> uncut) : uncut_(uncut) {}

  void add(size_t cut, RerunResult r, std::span<const uint8_t> flash) {
    Shared s{cut, std::move(r), std::vector<bool>(flash.size() / 2), 0, 0};
    for (size_t i = 0; i < s.result.read_words.size(); ++i) {
      uint32_t w = s.result.read_words[i];
      s.read[w] = true;
      s.read_differing += word_of(flash, w) != s.result.read_values[i];
    }
    for (uint32_t w = 0; w < flash.size() / 2; ++w)
      if (!s.result.changed[w]) s.unchanged_differing += word_of(flash, w) != word_of(uncut_, w);
    runs_.push_front(std::move(s));
    if (runs_.size() > kept) runs_.pop_back();
  }

  // The flash's words [first, end) change from `before`.
  void changed(std::span<const uint8_t> flash, uint32_t first, std::span<const uint16_t> before) {
    for (Shared& s : runs_)
      for (uint32_t w = first; w < first + before.size(); ++w) {
        auto [r, u] = s.delta(w, before[w - first], word_of(flash, w), uncut_);
        s.read_differing += r;
        s.unchanged_differing += u;
      }
  }

  // A run whose read words the flash holds, once its words [first, end) hold what they hold now instead of
  // `before`; and whether its unchanged words then hold the uncut flash's.
  const Shared* find(std::span<const uint8_t> flash, uint32_t first, std::span<const uint16_t> before, bool& unchanged_same) {
    for (auto it = runs_.begin(); it != runs_.end(); ++it) {
      int64_t r = it->read_differing, u = it->unchanged_differing;
      for (uint32_t w = first; w < first + before.size(); ++w) {
        auto [dr, du] = it->delta(w, before[w - first], word_of(flash, w), uncut_);
        r += dr;
        u += du;
      }
      if (r != 0) continue;
      unchanged_same = u == 0;
      runs_.splice(runs_.begin(), runs_, it);  // most recently used first
      return &runs_.front();
    }
    return nullptr;
  }

 private:
  static constexpr size_t kept = 24;
  std::span<const uint8_t> uncut_;
  std::list<Shared> runs_;
};

std::vector<Window> make_windows(const Campaign& c, std::span<const BoardState> op_states) {
  std::vector<Window> windows;
  auto open = [&](uint64_t t, size_t op, const BoardState& s) {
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

// Groups of consecutive operations in one sector and of one kind: a full rerun's read words tend to stay
// the same within one, so reruns of the first cut of each can run ahead while the cuts before are settled.
std::vector<size_t> group_starts(const Campaign& c, std::span<const size_t> need) {
  std::vector<size_t> starts;
  for (size_t k = 0; k < need.size(); ++k) {
    const FlashOp& op = c.ops[c.cuts[need[k]].op];
    if (k == 0) {
      starts.push_back(k);
      continue;
    }
    const FlashOp& before = c.ops[c.cuts[need[k - 1]].op];
    if (op.erase || before.erase || op.sector() != before.sector()) starts.push_back(k);
  }
  return starts;
}

}  // namespace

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

size_t Campaign::failures() const {
  return static_cast<size_t>(
      std::ranges::count_if(cuts, [](const Cut& c) { return c.rerun_made() && !c.recovered; }));
}

size_t Campaign::check_failures() const {
  return static_cast<size_t>(std::ranges::count_if(checks, [](const Check& k) { return !k.same; }));
}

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
    bool last = i + 1 == ops.size() || ops[i + 1].erase || ops[i + 1].sector() != ops[i].sector();
    if (first || last) chosen.push_back(i);
  }
  // More word programs spread evenly over all of them, the first and the last included.
  uint64_t n = program_ops.size();
  for (uint64_t k = 0; !every && n > 0 && k < programs; ++k)
    chosen.push_back(program_ops[programs == 1 ? n / 2 : k * (n - 1) / (programs - 1)]);
  std::ranges::sort(chosen);
  chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
  return chosen;
}

uint64_t cut_seed(uint64_t seed, const FlashOp& op) {
  uint64_t z = seed + 0x9E3779B97F4A7C15ULL * (2 * uint64_t{op.number} + (op.erase ? 1 : 0));
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

std::vector<uint8_t> cut_flash(std::span<const uint8_t> old_flash, std::span<const FlashOp> ops, size_t op,
                               uint64_t seed, const sim::FlashTiming& timing) {
  std::vector<uint8_t> flash(old_flash.begin(), old_flash.end());
  for (size_t i = 0; i < op; ++i) apply_op(flash, ops[i]);
  apply_cut(flash, ops[op], seed, timing);
  return flash;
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
    for (const sim::Violation& v : board.run().violations().entries()) c.uncut_violations.push_back(sim::violation_text(v));
    c.update_ns = board.clock().now_ns();
    uncut.assign(board.flash().contents().begin(), board.flash().contents().end());
  }
  c.before = judge_flash(setup.old_flash, refs);
  c.after = judge_flash(uncut, refs);
  {
    std::vector<uint8_t> replay = setup.old_flash;
    for (const FlashOp& op : c.ops) apply_op(replay, op);
    if (replay != uncut)
      throw std::runtime_error("the uncut run's recorded operations do not rebuild its flash: a flash change was not seen");
  }

  // One pass over the operations: the state a cut inside each leaves, judged from the words it touched.
  std::vector<size_t> chosen = choose_cuts(c.ops, setup.programs, setup.every);
  std::vector<BoardState> op_states(c.ops.size());
  {
    std::vector<uint8_t> flash = setup.old_flash;
    CutJudge judge(refs, flash);
    size_t next = 0;
    for (size_t i = 0; i < c.ops.size(); ++i) {
      const FlashOp& op = c.ops[i];
      uint32_t first = op_first_word(op), end = op_end_word(op);
      std::vector<uint16_t> before = words_of(flash, first, end);
      uint64_t seed = cut_seed(setup.seed, op);
      sim::CutResult r = apply_cut(flash, op, seed, timing);
      op_states[i] = judge.state_with(flash, first, before);
      if (next < chosen.size() && chosen[next] == i) {
        Cut cut;
        cut.op = i;
        cut.seed = seed;
        cut.cut_ns = op.start_ns + r.elapsed_ns;
        cut.state = op_states[i];
        cut.left = sim::flash_cut_text(r.cut);
        c.cuts.push_back(std::move(cut));
        ++next;
      }
      for (uint32_t w = first; w < end; ++w) put_word(flash, w, before[w - first]);
      apply_op(flash, op);
      for (uint32_t w = first; w < end; ++w) judge.changed(flash, w, before[w - first]);
    }
  }

  // The reruns, in the same pass order: a cut whose flash holds a kept full rerun's read words shares it.
  std::vector<size_t> need;  // cuts to rerun
  for (size_t k = 0; k < c.cuts.size(); ++k) {
    if (!boot_loader_starts(c.cuts[k].next())) continue;
    if (setup.shard.holds(k)) need.push_back(k);
    else c.cuts[k].rerun = Rerun::elsewhere;
  }
  if (setup.planned && !setup.planned(c.cuts.size(), need.size(), c.run_s)) {
    c.windows = make_windows(c, op_states);
    c.host_s = seconds_since(started);
    return c;
  }
  if (!need.empty()) {
    std::vector<uint8_t> flash = setup.old_flash;
    size_t at_op = 0;  // operations applied to flash
    Reruns reruns(setup, uncut);
    SharedRuns shared(uncut);
    std::map<size_t, RerunResult> ahead;  // full reruns done for cuts the pass has not reached
    std::vector<size_t> starts = group_starts(c, need);
    std::vector<bool> group_shares(starts.size(), true);  // off once a cut did not share the run before it
    std::vector<size_t> group_of(need.size());
    for (size_t g = 0; g < starts.size(); ++g)
      for (size_t k = starts[g]; k < (g + 1 < starts.size() ? starts[g + 1] : need.size()); ++k) group_of[k] = g;
    std::vector<bool> started(need.size(), false);
    size_t settled = 0;

    auto start = [&](size_t k) {
      started[k] = true;
      size_t cut = need[k], from = at_op;
      reruns.start(k, [&, cut, from] {
        std::vector<uint8_t> f = flash;
        const Cut& cc = c.cuts[cut];
        for (size_t i = from; i < cc.op; ++i) apply_op(f, c.ops[i]);
        apply_cut(f, c.ops[cc.op], cc.seed, timing);
        return f;
      });
    };
    // Keeps the processes busy: the cuts after k of a group that does not share, then the first cuts of the
    // groups ahead.
    auto fill = [&](size_t k) {
      for (size_t j = k; j < need.size() && !reruns.full() && ahead.size() + reruns.running() < 4 * std::max(1u, setup.jobs); ++j) {
        if (started[j]) continue;
        size_t g = group_of[j];
        if (!setup.share || !group_shares[g] || starts[g] == j) start(j);
        else if (g + 1 < starts.size()) j = starts[g + 1] - 1;
        else break;
      }
    };
    // A run that comes back for a cut the pass has passed (settled by another run meanwhile) is kept to share.
    auto take_one = [&](size_t k) {
      auto [id, result] = reruns.next();
      if (id < k) {
        if (setup.share) shared.add(need[id], std::move(result), flash);
      } else {
        ahead.emplace(id, std::move(result));
      }
    };

    for (size_t k = 0; k < need.size(); ++k) {
      Cut& cut = c.cuts[need[k]];
      const FlashOp& op = c.ops[cut.op];
      for (; at_op < cut.op; ++at_op) {
        const FlashOp& o = c.ops[at_op];
        uint32_t first = op_first_word(o), end = op_end_word(o);
        std::vector<uint16_t> before = words_of(flash, first, end);
        apply_op(flash, o);
        shared.changed(flash, first, before);
      }
      uint32_t first = op_first_word(op), end = op_end_word(op);
      std::vector<uint16_t> before = words_of(flash, first, end);
      size_t g = group_of[k];
      for (;;) {
        fill(k);
        bool unchanged_same = false;
        apply_cut(flash, op, cut.seed, timing);
        const Shared* s = setup.share ? shared.find(flash, first, before, unchanged_same) : nullptr;
        if (s) {
          settle_cut(cut, s->result, unchanged_same ? s->result.changed_difference : shared_difference(s->result, flash, uncut),
                     uncut);
          cut.rerun = Rerun::shared;
          cut.shares = s->cut;
          ++c.shared_reruns;
          group_shares[g] = true;
        }
        for (uint32_t w = first; w < end; ++w) put_word(flash, w, before[w - first]);
        if (s) break;
        if (auto own = ahead.find(k); own != ahead.end()) {
          settle_cut(cut, own->second, own->second.difference, uncut);
          cut.rerun = Rerun::full;
          ++c.full_reruns;
          break;
        }
        if (setup.share && starts[g] != k) group_shares[g] = false;
        if (!started[k]) start(k);
        take_one(k);
      }
      // The cut's own full run, when it came back, is kept to share, whether or not the cut used it.
      if (auto own = ahead.find(k); own != ahead.end()) {
        if (setup.share) shared.add(need[k], std::move(own->second), flash);
        ahead.erase(own);
      }
      if (setup.progress) setup.progress(++settled, need.size());
    }
    while (reruns.running() > 0) reruns.next();
    for (size_t k : need) {
      Cut& cut = c.cuts[k];
      cut.run = cut.rerun == Rerun::full ? k + 1 : c.cuts[cut.shares].run;
    }
    settle_sharing(c);
  }

  // Shared cuts rerun in full: they must give what they were given.
  if (setup.verify > 0) {
    std::vector<size_t> candidates;
    for (size_t k = 0; k < c.cuts.size(); ++k)
      if (c.cuts[k].rerun == Rerun::shared) candidates.push_back(k);
    std::mt19937_64 random(setup.seed);
    std::shuffle(candidates.begin(), candidates.end(), random);
    candidates.resize(std::min<size_t>(candidates.size(), setup.verify));
    std::ranges::sort(candidates);
    Reruns reruns(setup, uncut);
    auto check = [&](size_t k, const RerunResult& r) {
      const Cut& cut = c.cuts[k];
      Cut full = cut;
      settle_cut(full, r, r.difference, uncut);
      Check ck{k, full.recovered == cut.recovered && full.rerun_end == cut.rerun_end && full.violations == cut.violations, {}};
      if (!ck.same)
        ck.difference = fmt::format("shared: {}, {}; in full: {}, {}", cut.recovered ? "recovered" : "not recovered",
                                    cut.rerun_end, full.recovered ? "recovered" : "not recovered", full.rerun_end);
      c.checks.push_back(std::move(ck));
    };
    for (size_t k : candidates) {
      while (reruns.full()) {
        auto [id, r] = reruns.next();
        check(id, r);
      }
      const Cut& cut = c.cuts[k];
      reruns.start(k, [&, cut] { return cut_flash(setup.old_flash, c.ops, cut.op, cut.seed, timing); });
    }
    while (reruns.running() > 0) {
      auto [id, r] = reruns.next();
      check(id, r);
    }
    std::ranges::sort(c.checks, {}, &Check::cut);
  }

  c.windows = make_windows(c, op_states);
  c.host_s = seconds_since(started);
  c.cpu_s = cpu_seconds() - cpu_before;
  return c;
}

}  // namespace flashup
