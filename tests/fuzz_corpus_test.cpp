// The fuzz targets' seed corpus replayed with the ordinary compiler: every input, through both targets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_targets.h"
#include "host/numbers.h"

namespace {

std::vector<std::string> corpus_files() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(FLASHUP_SOURCE_DIR "/fuzz/corpus"))
    names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

class FuzzCorpus : public testing::TestWithParam<std::string> {};

// The valid images go through the whole update within the dry run's budget, so the fuzzer reaches every area.
TEST_P(FuzzCorpus, GoesThroughBothTargets) {
  std::vector<uint8_t> bytes = flashup::read_file(std::string(FLASHUP_SOURCE_DIR "/fuzz/corpus/") + GetParam());
  fuzz::image_check(bytes);
  std::optional<sim::Outcome> end = fuzz::dry_run(bytes);
  if (GetParam().starts_with("valid-") || GetParam().starts_with("program-")) {
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(*end, sim::Outcome::code_ok);
  }
}

std::string test_name(const testing::TestParamInfo<std::string>& info) {
  std::string name = info.param;
  std::ranges::replace_if(name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(Seeds, FuzzCorpus, testing::ValuesIn(corpus_files()), test_name);

}  // namespace
