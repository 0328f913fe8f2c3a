// What every JSON report of flashup holds besides its own content: its kind and schema version, the tool's
// version, one verdict, and the files it read with their SHA-256. The schemas are docs/schema/<kind>.json.
//
// Integers in reports are exact in every JSON reader: counts stay far below 2^53 (a run's board-time budget
// bounds them); seeds, which take any 64-bit value, are written as decimal strings.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

namespace flashup {

constexpr int report_schema_version = 1;  // raised whenever a report changes incompatibly

std::string sha256_hex(std::span<const uint8_t> bytes);  // the SHA-256 of the bytes, 64 lower-case hex digits

// The head of a report of this kind: schema_version, report, tool {name, version}, ok and exit_status (0 when ok,
// else 1: the status the command exits with).
nlohmann::json report_head(std::string_view kind, bool ok);

// A file the report is about: its path as given and the SHA-256 of its bytes.
nlohmann::json file_json(std::string_view path, std::span<const uint8_t> bytes);

}  // namespace flashup
