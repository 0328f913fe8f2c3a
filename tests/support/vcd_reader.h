// Reading back a VCD file in tests: its declarations and every value change, by signal name.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace fixture {

struct VcdChange {
  uint64_t t_ns = 0;
  std::string value;  // as written: "0", "1", "x", a vector's binary digits, or "" for an event
  uint64_t number() const;  // the value as a number (x counts as 0)
};

struct VcdVar {
  std::string type;   // wire or event
  unsigned width = 1;
  std::string id;
  std::string scope;  // the innermost scope
};

struct VcdFile {
  std::string timescale;
  std::map<std::string, VcdVar> vars;                     // by name, without a range
  std::map<std::string, std::vector<VcdChange>> changes;  // by name, in file order, the first values included
  uint64_t last_time = 0;                                 // the last time in the file
  // The changes of a signal; throws for no such signal.
  const std::vector<VcdChange>& of(const std::string& name) const;
  uint64_t value_at(const std::string& name, uint64_t t_ns) const;  // the signal's value at a time
};

// Parses the whole text; throws std::runtime_error for anything that is not VCD as this project writes it.
VcdFile parse_vcd(std::string_view text);

}  // namespace fixture
