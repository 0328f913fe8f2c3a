// The CPUs a process may use: its affinity cut down by its cgroup's quota.
#include "host/usable_cpus.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(UsableCpus, QuotaTextsAndTheirCpus) {
  struct Case {
    std::string cpu_max;
    std::optional<double> quota;
    unsigned of_15;  // usable with an affinity of 15 CPUs
  };
  const std::vector<Case> cases = {
      {"max 100000\n", std::nullopt, 15}, {"400000 100000\n", 4.0, 4},     {"250000 100000", 2.5, 3},
      {"50000 100000\n", 0.5, 1},         {"2000000 100000\n", 20.0, 15},  {"", std::nullopt, 15},
      {"garbage", std::nullopt, 15},      {"-1 100000", std::nullopt, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cpu_max);
    EXPECT_EQ(flashup::cpu_max_quota(c.cpu_max), c.quota);
    EXPECT_EQ(flashup::cpus_within(15, flashup::cpu_max_quota(c.cpu_max)), c.of_15);
  }
  EXPECT_EQ(flashup::cpus_within(0, std::nullopt), 1u);
}

TEST(UsableCpus, AtLeastOneAndNoMoreThanTheMachineHas) {
  unsigned cpus = flashup::usable_cpus();
  EXPECT_GE(cpus, 1u);
  EXPECT_LE(cpus, 4096u);
}

}  // namespace
