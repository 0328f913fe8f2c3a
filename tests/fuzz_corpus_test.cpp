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

// The valid images go through the whole update within the dry run's budget, so the fuzzer reaches every area;
// the arm engine's loader takes the program of the images that carry one (program-...).
TEST_P(FuzzCorpus, GoesThroughEveryTarget) {
  std::vector<uint8_t> bytes = flashup::read_file(std::string(FLASHUP_SOURCE_DIR "/fuzz/corpus/") + GetParam());
  fuzz::image_check(bytes);
  fuzz::flash_show(bytes);
  std::optional<sim::Outcome> loaded = fuzz::arm_load(bytes);
  std::optional<sim::Outcome> end = fuzz::dry_run(bytes);
  if (GetParam().starts_with("valid-") || GetParam().starts_with("program-")) {
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(*end, sim::Outcome::code_ok);
  }
  if (GetParam().starts_with("program-")) {
    EXPECT_TRUE(loaded.has_value()) << "the arm engine's loader took the program";
  }
}

std::string test_name(const testing::TestParamInfo<std::string>& info) {
  std::string name = info.param;
  std::ranges::replace_if(name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(Seeds, FuzzCorpus, testing::ValuesIn(corpus_files()), test_name);

}  // namespace
