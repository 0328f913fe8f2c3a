#include "tools/power_cut/cut_campaign.h"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "update/entry.h"
#include "sim/engines/host_engine.h"

namespace flashup {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

bool same_range(std::span<const uint8_t> flash, std::span<const uint8_t> reference, uint32_t start, uint32_t end) {
  return std::equal(flash.begin() + start, flash.begin() + end, reference.begin() + start);
}

// The program's entry run on the board from the loader's state, as `flashup run` runs it.
sim::RunEnd run_update(sim::Board& board, const CampaignSetup& setup) {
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

// What the campaign's runs share: set up before the first fork, so every child holds it.
struct Shared {
  const CampaignSetup& setup;
  References refs;
  std::vector<uint8_t> uncut_flash;
};

// The update run again from a cut flash, as a loader would start it at the next power-on.
void rerun(Cut& cut, std::span<const uint8_t> flash, const Shared& shared) {
  sim::Board board(shared.setup.board);
  std::copy(flash.begin(), flash.end(), board.flash().contents().begin());
  sim::RunEnd end = run_update(board, shared.setup);
  cut.rerun = true;
  cut.rerun_end = end_text(end);
  auto after = board.flash().contents();
  bool same = std::ranges::equal(after, shared.uncut_flash);
  for (const sim::Violation& v : board.run().violations().entries())
    cut.violations.push_back("rerun: " + sim::violation_text(v));
  cut.recovered = sim::reached_code_ok(end.outcome) && same && board.run().violations().empty();
  if (!same) {
    auto diff = std::ranges::mismatch(after, shared.uncut_flash);
    uint32_t at = static_cast<uint32_t>(diff.in1 - after.begin());
    cut.rerun_end += fmt::format("; its flash differs from the uncut update's at 0x{:06x} ({}: 0x{:02x}, not 0x{:02x})",
                                 at, flash_area_name(sector_area(flash_sector_of(at))), *diff.in1, *diff.in2);
  }
}

nlohmann::json cut_message(const Cut& c) {
  return {{"cut_ns", c.cut_ns},       {"next", static_cast<int>(c.verdict.next)}, {"why", c.verdict.why},
          {"rerun", c.rerun},         {"recovered", c.recovered},                 {"rerun_end", c.rerun_end},
          {"left", c.left},           {"violations", c.violations}};
}

void read_cut_message(const nlohmann::json& j, Cut& c) {
  c.cut_ns = j.at("cut_ns");
  c.left = j.at("left");
  c.violations = j.at("violations").get<std::vector<std::string>>();
  c.verdict = {static_cast<NextStart>(j.at("next").get<int>()), j.at("why")};
  c.rerun = j.at("rerun");
  c.recovered = j.at("recovered");
  c.rerun_end = j.at("rerun_end");
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// The child's side of a cut: the board has just lost power inside the operation.
[[noreturn]] void finish_cut(int fd, Cut cut, sim::Board& board, const Shared& shared) {
  int status = 0;
  try {
    cut.cut_ns = board.clock().now_ns();
    if (board.flash().cut()) cut.left = sim::flash_cut_text(*board.flash().cut());
    for (const sim::Violation& v : board.run().violations().entries()) cut.violations.push_back(sim::violation_text(v));
    auto flash = board.flash().contents();
    cut.verdict = classify(flash, shared.refs);
    if (cut.verdict.next != NextStart::no_start) rerun(cut, flash, shared);
    write_all(fd, cut_message(cut).dump());
  } catch (const std::exception& e) {
    write_all(fd, nlohmann::json{{"error", e.what()}}.dump());
    status = 1;
  }
  ::close(fd);
  _exit(status);
}

// The children of the forking run: each works on one cut and sends its result back through a pipe.
class Children {
 public:
  Children(std::vector<Cut>& cuts, const std::vector<FlashOp>& ops, const CampaignSetup& setup)
      : cuts_(cuts), ops_(ops), setup_(setup) {}
  ~Children() {
    for (auto& c : running_) {
      ::kill(c.pid, SIGKILL);
      ::waitpid(c.pid, nullptr, 0);
      ::close(c.fd);
    }
  }
  Children(const Children&) = delete;
  Children& operator=(const Children&) = delete;

  size_t running() const { return running_.size(); }
  void add(pid_t pid, int fd, size_t cut) { running_.push_back({pid, fd, cut, {}}); }

  // Waits until at least one child has finished and takes its result; an error text when a child failed.
  std::optional<std::string> reap() {
    size_t before = running_.size();
    while (running_.size() == before) {
      std::vector<pollfd> fds;
      for (const auto& c : running_) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return fmt::format("waiting for the cut runs: {}", std::strerror(errno));
      }
      for (size_t i = fds.size(); i-- > 0;) {
        if (fds[i].revents == 0) continue;
        if (auto error = take(i)) return error;
      }
    }
    return std::nullopt;
  }

 private:
  struct Child {
    pid_t pid;
    int fd;
    size_t cut;
    std::string data;
  };

  std::optional<std::string> take(size_t i) {
    Child& c = running_[i];
    char buffer[4096];
    ssize_t n = ::read(c.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) return std::nullopt;
    if (n > 0) {
      c.data.append(buffer, static_cast<size_t>(n));
      return std::nullopt;
    }
    Child done = std::move(c);
    running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(i));
    ::close(done.fd);
    int status = 0;
    ::waitpid(done.pid, &status, 0);
    Cut& cut = cuts_[done.cut];
    nlohmann::json j = nlohmann::json::parse(done.data, nullptr, false);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || j.is_discarded() || j.contains("error")) {
      std::string why = j.is_object() && j.contains("error") ? j["error"].get<std::string>()
                        : WIFSIGNALED(status) ? fmt::format("signal {}", WTERMSIG(status))
                                              : fmt::format("exit status {}", WEXITSTATUS(status));
      return fmt::format("the run with a power cut in {} failed: {}", ops_[cut.op].text(), why);
    }
    read_cut_message(j, cut);
    ++done_;
    if (setup_.progress) setup_.progress(done_, cuts_.size());
    return std::nullopt;
  }

  std::vector<Cut>& cuts_;
  const std::vector<FlashOp>& ops_;
  const CampaignSetup& setup_;
  std::vector<Child> running_;
  size_t done_ = 0;
};

std::vector<Window> make_windows(const Campaign& c) {
  // Points in board-time order: before the first operation, each cut, after the last operation.
  struct Point {
    uint64_t t;
    size_t op;
    NextStart next;
  };
  std::vector<Point> points;
  points.push_back({0, 0, c.before.next});
  for (const Cut& cut : c.cuts) points.push_back({c.ops[cut.op].start_ns, cut.op, cut.verdict.next});
  points.push_back({c.ops.empty() ? 0 : c.ops.back().end_ns, c.ops.size(), c.after.next});

  std::vector<Window> windows;
  for (size_t i = 0; i < points.size(); ++i) {
    if (!windows.empty() && windows.back().next == points[i].next) continue;
    if (!windows.empty()) {
      windows.back().end_ns = points[i].t;
      windows.back().end_op = points[i].op;
    }
    Window w;
    w.start_ns = points[i].t;
    w.first_op = points[i].op;
    w.next = points[i].next;
    windows.push_back(w);
  }
  windows.back().end_ns = c.update_ns;
  windows.back().end_op = c.ops.size();
  // The cuts each window holds, and how their reruns went.
  size_t k = 0;
  for (Window& w : windows) {
    w.first_cut = k;
    while (k < c.cuts.size() && c.cuts[k].op < w.end_op) {
      const Cut& cut = c.cuts[k++];
      if (cut.rerun) ++w.reruns;
      if (cut.recovered) ++w.recovered;
    }
    w.end_cut = k;
  }
  return windows;
}

}  // namespace

std::string_view next_start_key(NextStart s) {
  switch (s) {
    case NextStart::new_update: return "new";
    case NextStart::old_update: return "old";
    case NextStart::second_stage_damaged: return "second_stage";
    case NextStart::fpga_damaged: return "fpga";
    case NextStart::no_start: return "no_start";
  }
  return "?";
}

std::string_view next_start_text(NextStart s) {
  switch (s) {
    case NextStart::new_update: return "starts the new update";
    case NextStart::old_update: return "starts the old one";
    case NextStart::second_stage_damaged: return "boot loader intact, second stage damaged";
    case NextStart::fpga_damaged: return "FPGA configuration damaged";
    case NextStart::no_start: return "boot loader damaged: the board does not start";
  }
  return "?";
}

int FlashOp::sector() const { return flash_sector_of(offset); }

FlashArea FlashOp::area() const { return sector_area(sector()); }

std::string FlashOp::text() const {
  return erase ? fmt::format("erase {} (sector {})", number, sector())
               : fmt::format("program {} (0x{:06x})", number, offset);
}

std::string FlashOp::fault() const { return fmt::format("{}:{}", erase ? "cut-erase" : "cut-program", number); }

References make_references(const ImageFile& image, std::vector<uint8_t> old_flash) {
  References refs{image_areas(image), std::move(old_flash), {}};
  refs.old_layout = decode_flash(refs.old_flash);
  return refs;
}

Verdict classify(std::span<const uint8_t> flash, const References& refs) {
  FlashLayout l = decode_flash(flash, &refs.image);
  auto first_problem = [&](FlashArea a, std::string fallback) {
    const auto& problems = l.area(a).problems;
    return problems.empty() ? fallback : problems.front();
  };

  bool boot_new = refs.image.boot && same_range(flash, *refs.image.boot, 0, boot_area_size);
  bool boot_old = refs.old_layout.boot_not_erased > 0 && same_range(flash, refs.old_flash, 0, boot_area_size);
  if (!boot_new && !boot_old)
    return {NextStart::no_start,
            first_problem(FlashArea::boot, "the boot area holds neither the old nor the new boot loader")};
  if (!l.fpga_valid) return {NextStart::fpga_damaged, first_problem(FlashArea::fpga, "the FPGA image is not valid")};

  std::string boot = boot_new ? "new boot loader" : "old boot loader";
  std::string fpga = fmt::format("FPGA image \"{}\"", l.fpga_header->name);
  if (refs.image.code && l.directory_valid) {
    uint32_t end = refs.image.code_end;
    if (l.code_end == end &&
        std::equal(flash.begin() + code_area_offset, flash.begin() + end, refs.image.code->begin()))
      return {NextStart::new_update, fmt::format("{}, {}, the new code", boot, fpga)};
  }
  if (refs.old_layout.directory_valid && l.directory_valid && l.code_end == refs.old_layout.code_end &&
      same_range(flash, refs.old_flash, code_area_offset, l.code_end))
    return {NextStart::old_update, fmt::format("{}, {}, the old code", boot, fpga)};
  return {NextStart::second_stage_damaged,
          first_problem(FlashArea::code, "the code area holds neither the old nor the new code")};
}

uint64_t Campaign::time_in(NextStart s) const {
  uint64_t t = 0;
  for (const Window& w : windows)
    if (w.next == s) t += w.end_ns - w.start_ns;
  return t;
}

size_t Campaign::failures() const {
  return static_cast<size_t>(std::ranges::count_if(cuts, [](const Cut& c) { return c.rerun && !c.recovered; }));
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

Campaign run_campaign(const CampaignSetup& setup) {
  auto started = Clock::now();
  if (setup.old_flash.size() != sim::flash_size)
    throw std::runtime_error(fmt::format("the flash holds {} bytes, not {}", setup.old_flash.size(), sim::flash_size));
  Shared shared{setup, make_references(parse_image(setup.image_name, setup.image), setup.old_flash), {}};
  Campaign c;
  const sim::FlashTiming& timing = setup.board.flash.timing;

  // The uncut update, recording every flash operation.
  {
    sim::Board board(setup.board);
    std::ranges::copy(setup.old_flash, board.flash().contents().begin());
    board.flash().on_operation([&](const sim::FlashOperationStart& o) {
      uint64_t length = o.erase ? timing.sector_erase_ns : timing.word_program_ns;
      c.ops.push_back({o.erase, static_cast<uint32_t>(o.number), o.offset, o.t_ns, o.t_ns + length});
    });
    auto t0 = Clock::now();
    c.uncut_end = run_update(board, setup);
    c.run_s = seconds_since(t0);
    if (!sim::reached_code_ok(c.uncut_end.outcome))
      throw std::runtime_error(fmt::format("{}: the update without a power cut ends as {}", setup.image_name,
                                           end_text(c.uncut_end)));
    if (!board.run().violations().empty())
      throw std::runtime_error(fmt::format("{}: the update without a power cut breaks {} device rule(s), the first: {}",
                                           setup.image_name, board.run().violations().size(),
                                           sim::violation_text(board.run().violations().entries().front())));
    c.update_ns = board.clock().now_ns();
    shared.uncut_flash.assign(board.flash().contents().begin(), board.flash().contents().end());
  }
  c.before = classify(setup.old_flash, shared.refs);
  c.after = classify(shared.uncut_flash, shared.refs);

  std::vector<size_t> chosen = choose_cuts(c.ops, setup.programs, setup.every);
  for (size_t op : chosen) c.cuts.push_back({op, cut_seed(setup.seed, c.ops[op]), 0, {}, {}, false, false, {}, {}});
  if (setup.planned && !setup.planned(chosen.size(), c.run_s)) {
    c.host_s = seconds_since(started);
    return c;
  }

  // The same update again, forking as each chosen operation begins.
  {
    sim::Board board(setup.board);
    std::ranges::copy(setup.old_flash, board.flash().contents().begin());
    Children children(c.cuts, c.ops, setup);
    std::optional<std::string> error;
    size_t index = 0, next_cut = 0;
    bool in_child = false;
    int child_fd = -1;
    board.flash().on_operation([&](const sim::FlashOperationStart& o) {
      size_t i = index++;
      if (error) return;
      if (i >= c.ops.size() || c.ops[i].erase != o.erase || c.ops[i].number != o.number ||
          c.ops[i].offset != o.offset) {
        error = fmt::format("operation {} of the second uncut run differs from the first: the runs are not repeatable",
                            i + 1);
        board.run().end(sim::Outcome::crash, *error);
        return;
      }
      if (next_cut >= c.cuts.size() || c.cuts[next_cut].op != i) return;
      Cut& cut = c.cuts[next_cut++];
      while (children.running() >= std::max(1u, setup.jobs) && !error) error = children.reap();
      int fds[2] = {-1, -1};
      std::fflush(nullptr);
      std::cout.flush();
      std::cerr.flush();
      pid_t pid = error ? -1 : (::pipe(fds) == 0 ? ::fork() : -1);
      if (pid < 0)
        for (int fd : fds)
          if (fd >= 0) ::close(fd);
      if (pid == 0) {
        ::close(fds[0]);
        in_child = true;
        child_fd = fds[1];
        sim::FlashFault fault{o.erase ? sim::FlashFaultKind::cut_in_erase : sim::FlashFaultKind::cut_in_program, 0,
                              static_cast<uint32_t>(o.number)};
        board.flash().inject_fault(fault, cut.seed);
        return;
      }
      if (pid < 0) {
        if (!error) error = fmt::format("cannot start the run of a cut: {}", std::strerror(errno));
        board.run().end(sim::Outcome::crash, *error);
        return;
      }
      ::close(fds[1]);
      children.add(pid, fds[0], next_cut - 1);
    });
    sim::RunEnd end = run_update(board, setup);
    if (in_child) finish_cut(child_fd, c.cuts[next_cut - 1], board, shared);
    while (children.running() > 0 && !error) error = children.reap();
    if (error) throw std::runtime_error(*error);
    if (end.outcome != c.uncut_end.outcome || !std::ranges::equal(board.flash().contents(), shared.uncut_flash))
      throw std::runtime_error("the second uncut run ended differently from the first: the runs are not repeatable");
  }
  c.windows = make_windows(c);
  c.runs = 2 + c.cuts.size() + static_cast<size_t>(std::ranges::count_if(c.cuts, [](const Cut& k) { return k.rerun; }));
  c.host_s = seconds_since(started);
  return c;
}

}  // namespace flashup
