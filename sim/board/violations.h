// Device rules a run broke: what the simulated devices would not take as meant, in the order it happened.
//
// A broken rule does not end the run: the board would go on (showing
// garbage, or with a flash cycle ignored), and so does the simulated one. The
// devices add each violation here; the report lists them and `flashup run`
// fails a run that has any.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

enum class ViolationKind {
  display_busy,          // a byte reached the display controller while it still executed the one before
  display_init,          // a byte reached it before its power-on and initialisation waits had passed
  flash_busy,            // a write cycle reached the flash chip during a program or erase; the chip ignores it
  flash_sequence,        // a write cycle that continues no command sequence; the chip ignores it and reads the array
  flash_status_address,  // a read while busy outside the word or sector being programmed or erased: no status
};

std::string_view violation_kind_name(ViolationKind kind);  // the kind's name as reports use it

struct Violation {
  ViolationKind kind = ViolationKind::display_busy;
  uint64_t t_ns = 0;     // board time of the access
  std::string target;    // the device and what reached it, e.g. "display data 0x41 'A'"
  uint32_t address = 0;  // flash: the bus address; display: the controller's address counter
  std::string expected;  // what the device needed instead
};

std::string violation_text(const Violation& v);  // one line: time, kind, target, address, what was expected

// The first kept_violations are kept whole, the rest only counted: a broken driver that goes on for hours of
// board time breaks a rule on every cycle, and the log must not take the host's memory.
constexpr size_t kept_violations = 10000;

class ViolationLog {
 public:
  void add(Violation v) {  // one more broken rule
    ++total_;
    if (entries_.size() < kept_violations) entries_.push_back(std::move(v));
  }
  const std::vector<Violation>& entries() const { return entries_; }  // the first kept_violations, in order
  bool empty() const { return total_ == 0; }
  size_t size() const { return total_; }  // every broken rule, kept or only counted

 private:
  std::vector<Violation> entries_;
  size_t total_ = 0;
};

}  // namespace sim
