/*
 * Turns raw bytes into printable ASCII with \xNN escapes. Two functions judge each byte by itself,
 * while TerminalText carries state from byte to byte, because a CR passes only when an LF follows
 * or the line is still empty. put() must therefore see the bytes in order, and end() comes last to
 * release a held CR.
 */
#include "host/printable.h"

#include <fmt/format.h>

#include <utility>

namespace sim {

std::string printable(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    if (byte == '\\')
      out += "\\\\";
    else if (byte >= 0x20 && byte <= 0x7E)
      out += c;
    else
      out += fmt::format("\\x{:02x}", byte);
  }
  return out;
}


std::string message_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte == '\n' || byte == '\t' || (byte >= 0x20 && byte <= 0x7E))
      out += c;
    else
      out += fmt::format("\\x{:02x}", byte);
  }
  return out;
}

std::string TerminalText::put(char byte) {
  if (byte == '\r' && line_start_) return "\r";  // nothing on the line to write over
  // A held CR goes out before the new byte: `ab\r\n` keeps it, while `ab\rc` gives `ab\x0dc`.
  std::string out = std::exchange(cr_, false) ? (byte == '\n' ? "\r" : printable("\r")) : "";
  if (byte == '\r')
    cr_ = true;
  else if (byte == '\n' || byte == '\t')
    out += byte;
  else
    out += printable(std::string_view(&byte, 1));
  line_start_ = byte == '\n';
  return out;
}

std::string TerminalText::end() { return std::exchange(cr_, false) ? printable("\r") : ""; }

std::string terminal_text(std::string_view bytes) {
  TerminalText text;
  std::string out;
  for (char c : bytes) out += text.put(c);
  return out + text.end();
}

}  // namespace sim
