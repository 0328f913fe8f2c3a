// Small helpers of the command line: numbers in decimal or 0x-hexadecimal, checked input files, usage errors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "host/staged_file.h"

namespace flashup {

// A command line that cannot be carried out as given.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The longest --budget, in seconds of board time: far above any update, far below what nanoseconds can count.
constexpr double max_budget_s = 1e6;

// The whole text as a number from 0 to max (decimal or 0x...); UsageError naming the option, the text and the range.
uint64_t parse_unsigned(std::string_view text, std::string_view option, uint64_t max);
uint16_t parse_u16(std::string_view text, std::string_view option);  // a 16-bit word; UsageError otherwise
uint32_t parse_u32(std::string_view text, std::string_view option);  // a 32-bit word; UsageError otherwise
// Seconds (a decimal number, an exponent allowed) as nanoseconds: finite, from 1 ns to max_budget_s; UsageError
// otherwise.
uint64_t parse_seconds_ns(std::string_view text, std::string_view option);

// The size of a file about to be read: a regular file only; std::runtime_error naming the file otherwise.
uint64_t input_file_size(const std::filesystem::path& path);
// The whole file, which must be a regular file of at most `limit` bytes (`limit_text` says what the limit is);
// checked before anything is read; std::runtime_error naming the file otherwise.
std::vector<uint8_t> read_file(const std::filesystem::path& path, uint64_t limit = UINT32_MAX,
                               std::string_view limit_text = "the 32-bit address space");
using sim::write_file_atomically;  // a temporary file beside it, synced, then renamed over it

}  // namespace flashup
