/*
 * Compares byte buffers and prepares expected console text for tests. On a difference, same_bytes
 * finds the first offset where the buffers part, or where the shorter one ends, and shows the
 * bytes near it from both.
 */
#include "tests/support/byte_compare.h"

#include <fmt/format.h>

#include <algorithm>

namespace fixture {

namespace {

// Shows up to 8 bytes before the offset and 7 after it. If the buffer ends at the offset, nothing
// is bracketed.
std::string around(std::span<const uint8_t> bytes, size_t at) {
  size_t from = at < 8 ? 0 : at - 8;
  size_t to = std::min(bytes.size(), at + 8);
  std::string text;
  for (size_t i = from; i < to; ++i)
    text += i == at ? fmt::format("[{:02x}]", bytes[i]) : fmt::format(" {:02x}", bytes[i]);
  return text;
}

}  // namespace

::testing::AssertionResult same_bytes(std::span<const uint8_t> actual, std::span<const uint8_t> expected) {
  auto [a, e] = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  if (a == actual.end() && e == expected.end()) return ::testing::AssertionSuccess();
  size_t at = static_cast<size_t>(a - actual.begin());
  return ::testing::AssertionFailure()
         << fmt::format("first difference at offset 0x{:x} (sizes 0x{:x} actual, 0x{:x} expected)\n", at,
                        actual.size(), expected.size())
         << "  actual:  " << around(actual, at) << "\n  expected:" << around(expected, at);
}

std::string wire(std::string_view text) {
  std::string out;
  for (char c : text) {
    // A CR already in the text is kept, so "\r\n" becomes "\r\r\n".
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace fixture
