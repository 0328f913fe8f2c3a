// A Value Change Dump writer: signals declared once, then value changes in time order, written as they come.
//
// Times are nanoseconds (`$timescale 1 ns`). A signal is a wire of 1 to 64
// bits or an event; a value change that repeats the signal's value writes
// nothing. A window limits the file to a stretch of time: changes before its
// start only update the values, which are dumped at the start as the first
// values of the file; changes after its end are dropped. The text goes to the
// output in blocks, so a long run never sits in memory whole.
//
// With `split_vectors` every wire wider than one bit is declared as one-bit
// wires `name[k]`, for readers that take no vectors.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct VcdWindow {
  uint64_t start_ns = 0;
  uint64_t end_ns = std::numeric_limits<uint64_t>::max();
  bool operator==(const VcdWindow&) const = default;
};

class VcdWriter {
 public:
  using Output = std::function<void(std::span<const uint8_t>)>;
  static constexpr uint64_t unknown = std::numeric_limits<uint64_t>::max();  // the value `x`

  VcdWriter(Output output, VcdWindow window = {}, bool split_vectors = false);

  // Declares a wire in a scope of the file (before begin()); its first value is `initial`. Returns its handle.
  int wire(std::string_view scope, std::string_view name, unsigned width, uint64_t initial = unknown);
  int event(std::string_view scope, std::string_view name);  // declares an event (before begin())
  void begin();                                               // writes the header, and the first values at time 0

  void change(uint64_t t_ns, int signal, uint64_t value);  // the wire takes this value at t_ns
  void trigger(uint64_t t_ns, int signal);                 // the event happens at t_ns
  void finish(uint64_t end_ns);                             // the file's last time; writes what is left to the output

 private:
  struct Signal {
    std::string scope;
    std::string name;
    unsigned width;
    bool is_event;
    uint64_t value;
    std::vector<std::string> ids;  // one per declared wire: the whole vector, or each bit from bit 0
  };

  bool at(uint64_t t_ns);  // moves the file's time to t_ns; false outside the window
  void dump(uint64_t t_ns);                             // every wire's value, as the file's first values
  void put_value(const Signal& s, uint64_t before, bool all);  // the wire's value; split: the bits that changed
  void put_number(uint64_t n);
  std::string next_id();
  void flush_if_full();
  static std::string var_line(const char* type, unsigned width, const std::string& id, const std::string& name);

  Output output_;
  VcdWindow window_;
  bool split_;
  std::vector<Signal> signals_;
  int ids_made_ = 0;
  bool dumped_ = false;
  uint64_t time_ = 0;  // the last time written
  std::string buffer_;
};

}  // namespace sim
