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

}  // namespace
