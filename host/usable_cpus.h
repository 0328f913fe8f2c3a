// How many CPUs this process may keep busy: its affinity mask, cut down by the CPU quota of its cgroup.
#pragma once

#include <optional>
#include <string_view>

namespace flashup {

// The CPUs of the affinity mask, fewer when a cgroup quota on the way up from the process's own cgroup allows less
// (cgroup v2 cpu.max; cgroup v1 cpu.cfs_quota_us over cpu.cfs_period_us), rounded up; at least 1.
unsigned usable_cpus();

// The CPUs a cgroup v2 cpu.max text allows ("QUOTA PERIOD" in microseconds); nullopt for "max" or no quota.
std::optional<double> cpu_max_quota(std::string_view cpu_max);

// The affinity count cut down by a quota in CPUs (rounded up), at least 1.
unsigned cpus_within(unsigned affinity, std::optional<double> quota);

}  // namespace flashup
