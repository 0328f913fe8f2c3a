// Numbers of the command line: the conversions that the table of bad command lines does not show.
#include "host/numbers.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(Numbers, SecondsBecomeNanosecondsWithinTheBudgetsRange) {
  EXPECT_EQ(flashup::parse_seconds_ns("0.5", "--budget"), 500'000'000u);
  EXPECT_EQ(flashup::parse_seconds_ns("1e-9", "--budget"), 1u);
  EXPECT_EQ(flashup::parse_seconds_ns("1e6", "--budget"), 1'000'000'000'000'000u);
  EXPECT_EQ(flashup::parse_u16("0xFFFF", "--device-id"), 0xFFFF);
  EXPECT_EQ(flashup::parse_unsigned("18446744073709551615", "--seed", UINT64_MAX), UINT64_MAX);
}

}  // namespace
