/*
 * Turns a command-line number into a checked 32-bit value and loads a whole file into memory,
 * reporting failures as exceptions whose text names the option or the path.
 */
#include "tools/numbers.h"

#include <fmt/format.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>

#include "sim/host_io.h"

namespace flashup {

uint32_t parse_u32(std::string_view text, std::string_view option) {
  std::optional<uint64_t> value = sim::parse_number(text);
  // The parsed value is 64 bits wide, so 0xFFFFFFFF passes while 0x100000000 is refused instead of
  // being cut to 0.
  if (!value || *value > UINT32_MAX)
    throw UsageError(fmt::format("{} {}: not a 32-bit number (decimal, or hexadecimal with 0x)", option, text));
  return static_cast<uint32_t>(*value);
}

std::vector<uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("{}: cannot open the file", path.string()));
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error(fmt::format("{}: cannot read the file", path.string()));
  return bytes;
}

}  // namespace flashup
