// Host-side helpers shared by the simulated board and the command line: numbers in text, whole-file writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace sim {

std::optional<uint64_t> parse_number(std::string_view text);  // decimal, or hexadecimal after 0x; none otherwise
// Writes the file through a temporary file beside it and a rename, so it is never left half-written.
// Throws std::runtime_error naming the file.
void write_file_atomically(const std::filesystem::path& path, std::span<const uint8_t> bytes);

}  // namespace sim
