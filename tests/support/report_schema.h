// Checks a flashup JSON report against its schema in docs/schema/ (scripts/check-report, python3-jsonschema).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace fixture {

// What is wrong with the report by its schema (one line per error); empty when it is valid.
std::string schema_errors(const nlohmann::json& report);

}  // namespace fixture
