/*
 * Lowers the number of CPUs the scheduler allows to the tightest CPU quota found in the cgroup
 * file systems. usable_cpus takes the affinity count, cgroup_quota turns the lines of
 * /proc/self/cgroup into folders to read, and cpus_within combines the two results. A missing
 * quota travels as nullopt through each step, so a file that is absent or malformed does not lower
 * the count. Nothing is cached: a new call reads the files again.
 */
#include "host/usable_cpus.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace flashup {

namespace {

// A file that cannot be opened gives an empty text, which number and cpu_max_quota both turn into
// nullopt.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<long long> number(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be one number that fits: "max", an empty text and an overflow all give
  // nullopt. A negative number passes, so callers test the sign.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The smaller of two quotas, either of which may be absent.
std::optional<double> tighter(std::optional<double> a, std::optional<double> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The tightest quota of the cgroup at path under root and of its parents, each read by quota_of(folder).
template <typename F>
std::optional<double> along_path(const std::filesystem::path& root, std::string_view path, F quota_of) {
  std::optional<double> quota;
  // relative_path drops the leading slash, since root / "/a" would discard root. For "/a/b" the
  // folders read are root/a/b, root/a and root itself; the test for empty comes after the read so
  // that root is included.
  for (std::filesystem::path rel = std::filesystem::path(path).relative_path();; rel = rel.parent_path()) {
    quota = tighter(quota, quota_of(root / rel));
    if (rel.empty()) break;
  }
  return quota;
}

// Whether a comma-separated controller list of /proc/self/cgroup holds the cpu controller.
bool has_cpu_controller(std::string_view controllers) {
  for (size_t at = 0; at <= controllers.size();) {
    // The last item has no comma, so its end is the text's size and the next start lies past it,
    // which ends the loop. Whole items are compared: "cpuset" or "cpuacct" alone does not match.
    size_t comma = std::min(controllers.find(',', at), controllers.size());
    if (controllers.substr(at, comma - at) == "cpu") return true;
    at = comma + 1;
  }
  return false;
}

// The process's cgroup quota, from /proc/self/cgroup and the cgroup file systems.
std::optional<double> cgroup_quota() {
  std::istringstream lines(file_text("/proc/self/cgroup"));
  std::optional<double> quota;
  for (std::string line; std::getline(lines, line);) {
    size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
    std::string_view path = std::string_view(line).substr(second + 1);
    // A v2 line has an empty controller list, as in "0::/a", while a v1 line names its
    // controllers, as in "4:cpu,cpuacct:/a".
    if (line.starts_with("0::")) {
      quota = tighter(quota, along_path("/sys/fs/cgroup", path, [](const std::filesystem::path& folder) {
                        return cpu_max_quota(file_text(folder / "cpu.max"));
                      }));
    } else if (has_cpu_controller(controllers)) {
      // Both mount points are tried; one that does not exist yields no quota and leaves the result
      // as it was.
      for (const char* root : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
        quota = tighter(quota, along_path(root, path, [](const std::filesystem::path& folder) -> std::optional<double> {
                          auto q = number(file_text(folder / "cpu.cfs_quota_us"));
                          auto p = number(file_text(folder / "cpu.cfs_period_us"));
                          // cgroup v1 writes -1 for no limit, which the sign test turns into
                          // nullopt.
                          if (!q || !p || *q <= 0 || *p <= 0) return std::nullopt;
                          return static_cast<double>(*q) / static_cast<double>(*p);
                        }));
      }
    }
  }
  return quota;
}

}  // namespace

std::optional<double> cpu_max_quota(std::string_view cpu_max) {
  size_t space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto quota = number(cpu_max.substr(0, space));
  // "150000 100000\n" gives 1.5 CPUs; number strips the newline after the period.
  auto period = number(cpu_max.substr(space + 1));
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;  // "max": no quota
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

unsigned cpus_within(unsigned affinity, std::optional<double> quota) {
  unsigned cpus = std::max(1u, affinity);
  // Rounding up keeps a fractional share usable: with 8 CPUs of affinity, a quota of 1.5 gives 2
  // and one of 0.25 gives 1.
  if (quota) cpus = std::min(cpus, static_cast<unsigned>(std::max(1.0, std::ceil(*quota))));
  return cpus;
}

unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 means the calling thread. hardware_concurrency may return 0, which cpus_within raises to
  // 1.
  unsigned affinity = sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set))
                                                                  : std::thread::hardware_concurrency();
  return cpus_within(affinity, cgroup_quota());
}

}  // namespace flashup
