/*
 * Text gathers in one buffer: begin() turns the declared signals into the header, change() and
 * trigger() append lines, and full blocks go to the output. Both first ask at(), which checks the
 * time against the window, writes the first values if they are still owed, and moves the file's
 * time forward. Signals must be declared before begin(), times must not go backwards, and finish()
 * comes last because it hands over the rest of the buffer.
 */
#include "sim/trace/vcd_writer.h"

#include <algorithm>
#include <charconv>

#include "host/version.h"

namespace sim {

namespace {

constexpr size_t block_size = 1 << 20;  // bytes handed to the output at a time
constexpr char first_id = '!';          // identifiers are printable characters from '!' to '~'
constexpr int id_chars = '~' - '!' + 1;

}  // namespace

VcdWriter::VcdWriter(Output output, VcdWindow window, bool split_vectors)
    : output_(std::move(output)), window_(window), split_(split_vectors) {
  // The slack takes the line that crosses block_size without a reallocation, as the check for a
  // full block comes after the append.
  buffer_.reserve(block_size + 4096);
}

std::string VcdWriter::next_id() {
  std::string id;
  // Counts in base 94, lowest digit first, with no digit that means nothing, so numbers never
  // share an identifier: 93 gives ~, and 94 gives !! (94 % 94 = 0, then 94 / 94 - 1 = 0).
  for (int n = ids_made_++; ; n = n / id_chars - 1) {
    id += static_cast<char>(first_id + n % id_chars);
    if (n < id_chars) break;
  }
  return id;
}

int VcdWriter::wire(std::string_view scope, std::string_view name, unsigned width, uint64_t initial) {
  Signal s{std::string(scope), std::string(name), width, false, initial, {}};
  s.ids.push_back(next_id());
  if (split_)
    for (unsigned bit = 1; bit < width; ++bit) s.ids.push_back(next_id());
  signals_.push_back(std::move(s));
  return static_cast<int>(signals_.size() - 1);
}

int VcdWriter::event(std::string_view scope, std::string_view name) {
  signals_.push_back({std::string(scope), std::string(name), 1, true, 0, {next_id()}});
  return static_cast<int>(signals_.size() - 1);
}

void VcdWriter::begin() {
  buffer_ += "$version flashup " + std::string(flashup::tool_version()) +
             " run $end\n$timescale 1 ns $end\n$scope module board $end\n";
  std::vector<std::string> scopes;
  // Scopes are kept in order of first use, so a scope opens once even if its signals were declared
  // in between those of another.
  for (const Signal& s : signals_)
    if (std::find(scopes.begin(), scopes.end(), s.scope) == scopes.end()) scopes.push_back(s.scope);
  for (const std::string& scope : scopes) {
    buffer_ += "$scope module " + scope + " $end\n";
    for (const Signal& s : signals_) {
      if (s.scope != scope) continue;
      const char* type = s.is_event ? "event" : "wire";
      if (s.width == 1 || s.is_event)
        buffer_ += var_line(type, 1, s.ids[0], s.name);
      else if (!split_)
        buffer_ += var_line(type, s.width, s.ids[0], s.name + " [" + std::to_string(s.width - 1) + ":0]");
      else
        for (unsigned bit = s.width; bit-- > 0;)
          buffer_ += var_line(type, 1, s.ids[bit], s.name + "[" + std::to_string(bit) + "]");
    }
    buffer_ += "$upscope $end\n";
  }
  buffer_ += "$upscope $end\n$enddefinitions $end\n";
  // With a later start the dump is left to at() or finish(), so that changes before the window
  // still reach the first values.
  if (window_.start_ns == 0) dump(0);
}

std::string VcdWriter::var_line(const char* type, unsigned width, const std::string& id, const std::string& name) {
  return "$var " + std::string(type) + " " + std::to_string(width) + " " + id + " " + name + " $end\n";
}

void VcdWriter::dump(uint64_t t_ns) {
  dumped_ = true;
  time_ = t_ns;
  buffer_ += '#';
  put_number(t_ns);
  buffer_ += "\n$dumpvars\n";
  for (const Signal& s : signals_)
    if (!s.is_event) put_value(s, s.value, true);
  buffer_ += "$end\n";
}

bool VcdWriter::at(uint64_t t_ns) {
  if (t_ns < window_.start_ns || t_ns > window_.end_ns) return false;
  if (!dumped_) dump(window_.start_ns);
  // A change at the time already written joins the lines under that time, so a time is never
  // written twice.
  if (t_ns > time_) {
    time_ = t_ns;
    char line[24] = {'#'};
    char* end = std::to_chars(line + 1, line + sizeof line - 1, t_ns).ptr;
    *end++ = '\n';
    buffer_.append(line, end);
  }
  return true;
}

void VcdWriter::change(uint64_t t_ns, int signal, uint64_t value) {
  Signal& s = signals_[static_cast<size_t>(signal)];
  if (s.value == value) return;
  // Must run before the new value is stored: at() may dump the first values, and those have to
  // show the wire as it was before this change.
  bool shown = at(t_ns);
  uint64_t before = s.value;
  s.value = value;
  if (!shown) return;
  put_value(s, before, false);
  flush_if_full();
}

void VcdWriter::trigger(uint64_t t_ns, int signal) {
  if (!at(t_ns)) return;
  buffer_ += '1';
  buffer_ += signals_[static_cast<size_t>(signal)].ids[0];
  buffer_ += '\n';
  flush_if_full();
}

void VcdWriter::put_value(const Signal& s, uint64_t before, bool all) {
  auto bit_char = [](uint64_t value, unsigned bit) {
    return value == unknown ? 'x' : static_cast<char>('0' + ((value >> bit) & 1));
  };
  if (s.width == 1 || split_) {
    for (unsigned bit = 0; bit < s.width; ++bit) {
      char c = bit_char(s.value, bit);
      if (!all && c == bit_char(before, bit)) continue;
      const std::string& id = s.ids[bit];
      char line[8] = {c};  // an identifier has at most five characters
      id.copy(line + 1, id.size());
      line[id.size() + 1] = '\n';
      buffer_.append(line, id.size() + 2);
    }
    return;
  }
  buffer_ += 'b';
  if (s.value == unknown) {
    buffer_ += 'x';
  } else {
    // Readers extend a short vector with zeros on the left, so leading zeros are dropped: 5 in 8
    // bits gives b101, and 0 keeps one digit, b0.
    unsigned top = s.width;
    while (top > 1 && ((s.value >> (top - 1)) & 1) == 0) --top;
    for (unsigned bit = top; bit-- > 0;) buffer_ += bit_char(s.value, bit);
  }
  buffer_ += ' ';
  buffer_ += s.ids[0];
  buffer_ += '\n';
}

void VcdWriter::put_number(uint64_t n) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  buffer_.append(digits, end);
}

void VcdWriter::flush_if_full() {
  if (buffer_.size() < block_size) return;
  output_({reinterpret_cast<const uint8_t*>(buffer_.data()), buffer_.size()});
  buffer_.clear();
}

void VcdWriter::finish(uint64_t end_ns) {
  // A run with no change inside the window still gets its first values here.
  if (!dumped_) dump(window_.start_ns);
  at(std::clamp(end_ns, window_.start_ns, window_.end_ns));
  output_({reinterpret_cast<const uint8_t*>(buffer_.data()), buffer_.size()});
  buffer_.clear();
}

}  // namespace sim
