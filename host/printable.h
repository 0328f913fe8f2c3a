// Bytes from a file shown in a message: printable ASCII as it is, everything else escaped.
#pragma once

#include <string>
#include <string_view>

namespace sim {

// The bytes with every byte outside 0x20..0x7E, and the backslash, written as \xNN (the backslash as \\).
std::string printable(std::string_view bytes);

// This program's own text made safe for a terminal: the bytes that could drive it (controls other than LF and
// tab, DEL, bytes from 0x80) as \xNN, everything else as it is (backslashes too: escaped text stays as it was).
std::string message_text(std::string_view text);

// Console bytes made safe for a terminal as they come: line ends (LF, CR LF), a CR at the start of a line and
// tabs pass; every other byte is shown as printable() shows it, a CR that would go back over text too, so that
// no byte can drive the terminal or hide what was printed.
class TerminalText {
 public:
  std::string put(char byte);  // what to print for the next byte
  std::string end();           // what is still held at the end (a CR that ended nothing)

 private:
  bool cr_ = false;         // a CR came last and is held until the next byte says whether it ends a line
  bool line_start_ = true;  // nothing was printed on the line yet
};

std::string terminal_text(std::string_view bytes);  // all of the bytes through one TerminalText

}  // namespace sim
