#include "host/printable.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Printable, KeepsPrintableAsciiAndEscapesEverythingElse) {
  struct Case {
    std::string bytes, shown;
  };
  const Case cases[] = {
      {".text", ".text"},
      {"CODE OK         ", "CODE OK         "},
      {" ~", " ~"},
      {"\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x7f\x80\xff", "\\x7f\\x80\\xff"},
      {"\r\n\t", "\\x0d\\x0a\\x09"},
      {"a\\x41", "a\\\\x41"},  // a backslash in the bytes cannot pass for an escape
  };
  for (const Case& c : cases) EXPECT_EQ(sim::printable(c.bytes), c.shown) << c.shown;
}

// Console text for a terminal keeps its lines and tabs; nothing else can reach the terminal as a control.
TEST(TerminalText, KeepsLineEndsAndTabsAndEscapesTheRest) {
  struct Case {
    std::string bytes, shown;
  };
  const Case cases[] = {
      {"a\r\nb\n\tc", "a\r\nb\n\tc"},
      {"\x1b]52;c;b3duZWQ=\x07\x1b[2J", "\\x1b]52;c;b3duZWQ=\\x07\\x1b[2J"},
      {"hidden\rshown", "hidden\\x0dshown"},
      {"a\r\r\n", "a\\x0d\r\n"},
      {"\r.boot\r\n\r.fpga\r\n", "\r.boot\r\n\r.fpga\r\n"},
      {"last\r", "last\\x0d"},
  };
  for (const Case& c : cases) EXPECT_EQ(sim::terminal_text(c.bytes), c.shown) << c.shown;
}

}  // namespace
