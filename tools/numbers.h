// Small helpers of the command line: numbers in decimal or 0x-hexadecimal, whole files, usage errors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "sim/host_io.h"

namespace flashup {

// A command line that cannot be carried out as given.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

uint32_t parse_u32(std::string_view text, std::string_view option);       // decimal or 0x...; UsageError otherwise
std::vector<uint8_t> read_file(const std::filesystem::path& path);        // the whole file; runtime_error naming it
using sim::write_file_atomically;  // temporary file, then rename

}  // namespace flashup
