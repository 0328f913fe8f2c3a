/*
 * Turns VCD text into lists of value changes by signal name, and answers what a signal's value was
 * at a given time. The parser works on words split at white space, in two passes over one stream:
 * declarations up to $enddefinitions, which fill the id-to-name map, then times and changes, which
 * look their ids up in it.
 */
#include "tests/support/vcd_reader.h"

#include <sstream>
#include <stdexcept>

namespace fixture {

uint64_t VcdChange::number() const {
  uint64_t n = 0;
  // Binary digits, the highest first: "101" gives 5, "1x1" also gives 5, and an event's empty
  // value gives 0.
  for (char c : value) n = n * 2 + (c == '1' ? 1 : 0);
  return n;
}

const std::vector<VcdChange>& VcdFile::of(const std::string& name) const {
  auto it = changes.find(name);
  if (it == changes.end()) throw std::runtime_error("the VCD file has no signal " + name);
  return it->second;
}

uint64_t VcdFile::value_at(const std::string& name, uint64_t t_ns) const {
  uint64_t value = 0;
  // Changes are in time order, so the last one at or before t_ns wins, also among several at the
  // same time; before the first change the value is 0.
  for (const VcdChange& c : of(name)) {
    if (c.t_ns > t_ns) break;
    value = c.number();
  }
  return value;
}

VcdFile parse_vcd(std::string_view text) {
  VcdFile file;
  std::map<std::string, std::string> name_of;  // id -> name
  std::istringstream in{std::string(text)};
  std::vector<std::string> scopes;
  std::string word;
  auto section = [&] {
    std::vector<std::string> words;
    for (std::string w; in >> w && w != "$end";) words.push_back(w);
    return words;
  };
  while (in >> word && word != "$enddefinitions") {
    std::vector<std::string> words = section();
    if (word == "$timescale") {
      for (const auto& w : words) file.timescale += w;
    } else if (word == "$scope" && words.size() == 2) {
      scopes.push_back(words[1]);
    } else if (word == "$upscope") {
      scopes.pop_back();
    } else if (word == "$var") {
      if (words.size() < 4) throw std::runtime_error("$var with fewer than four fields");
      VcdVar var{words[0], static_cast<unsigned>(std::stoul(words[1])), words[2], scopes.empty() ? "" : scopes.back()};
      name_of[var.id] = words[3];
      file.vars[words[3]] = var;
      // Makes an empty list, so that of() finds a declared signal that never changes.
      file.changes[words[3]];
    }
  }
  // Takes the $end that closes $enddefinitions.
  section();
  uint64_t t = 0;
  auto add = [&](const std::string& id, std::string value) {
    auto it = name_of.find(id);
    if (it == name_of.end()) throw std::runtime_error("value change of an undeclared id " + id);
    file.changes[it->second].push_back({t, std::move(value)});
  };
  while (in >> word) {
    // Both words only bracket the first values, which are read below like other changes, at the
    // current time.
    if (word == "$dumpvars" || word == "$end") continue;
    if (word[0] == '#') {
      uint64_t next = std::stoull(word.substr(1));
      if (next < t) throw std::runtime_error("time goes back to #" + word.substr(1));
      t = next;
    } else if (word[0] == 'b') {
      std::string id;
      in >> id;
      add(id, word.substr(1));
    } else if (word[0] == '0' || word[0] == '1' || word[0] == 'x') {
      std::string id = word.substr(1);
      auto it = name_of.find(id);
      // An event's digit says only that it happened, so it is dropped. An undeclared id skips the
      // type lookup and is left for add to refuse.
      bool event = it != name_of.end() && file.vars[it->second].type == "event";
      add(id, event ? "" : word.substr(0, 1));
    } else {
      throw std::runtime_error("unexpected token " + word);
    }
  }
  file.last_time = t;
  return file;
}

}  // namespace fixture
