/*
 * Compares two byte strings and, when they differ, builds a message with both texts in escaped
 * form and the place where they part.
 */
#include "tests/support/byte_text.h"

#include <fmt/format.h>

#include <algorithm>

namespace testutil {

std::string escaped(std::string_view bytes) {
  std::string text;
  for (char c : bytes) {
    // Where char is signed, bytes from 0x80 up would be negative, so the range test and the hex
    // text use the unsigned value.
    auto byte = static_cast<unsigned char>(c);
    if (c == '\r') text += "\\r";
    else if (c == '\n') text += "\\n";
    else if (c == '\0') text += "\\0";
    else if (c == '\\') text += "\\\\";
    else if (byte < 0x20 || byte >= 0x7F) text += fmt::format("\\x{:02x}", byte);
    else text += c;
  }
  return text;
}

::testing::AssertionResult same_bytes(std::string_view expected, std::string_view actual) {
  if (expected == actual) return ::testing::AssertionSuccess();
  auto mismatch = std::mismatch(expected.begin(), expected.end(), actual.begin(), actual.end());
  auto at = static_cast<size_t>(mismatch.first - expected.begin());
  // One string may be a prefix of the other: for "ab" against "abc" the offset is 2, and the
  // shorter side shows "end" instead of being read past its length.
  auto byte_at = [](std::string_view s, size_t i) {
    return i < s.size() ? fmt::format("0x{:02x}", static_cast<unsigned char>(s[i])) : std::string("end");
  };
  return ::testing::AssertionFailure()
         << "expected \"" << escaped(expected) << "\" (" << expected.size() << " bytes)\n"
         << "  actual \"" << escaped(actual) << "\" (" << actual.size() << " bytes)\n"
         << "first difference at byte " << at << ": expected " << byte_at(expected, at) << ", actual "
         << byte_at(actual, at);
}

}  // namespace testutil
