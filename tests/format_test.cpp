/*
 * Compares the output of format_text() with expected strings, taken from the host's snprintf where
 * the two agree and written out by hand where they differ. like_printf() and gives() run the
 * formatter through formatted() and pack the result into a Case, and check() goes through the
 * whole list, so one wrong format does not hide the next. The tests for %n and for the length
 * limit do without check(): they look at stored counts and at the bytes around the end of the
 * buffer.
 */
#include "runtime/format.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/byte_text.h"

namespace {

// One formatted text and the text it is checked against.
struct Case {
  // Used only to label a failure. The helpers fill this struct by position and its members are all
  // strings, so a changed order would compile and silently swap the texts.
  std::string format;
  std::string actual;
  std::string expected;
};

template <typename... Args>
std::string formatted(const char* format, Args... args) {
  std::array<char, format_buffer_size> buffer{};
  // The returned count, not the terminating NUL, sets the length of the string, so a wrong count
  // shows up as a wrong text.
  int32_t n = format_text(buffer.data(), format, args...);
  return std::string(buffer.data(), static_cast<size_t>(n));
}

// The formatter against the host's printf, for formats where the two agree.
template <typename... Args>
Case like_printf(const char* format, Args... args) {
  std::array<char, format_buffer_size> buffer{};
  // snprintf returns the length the full text would have, even if it was cut. The formats given
  // here must therefore fit the buffer, or the string would be built from bytes beyond it.
  int n = std::snprintf(buffer.data(), buffer.size(), format, args...);
  return {format, formatted(format, args...), std::string(buffer.data(), static_cast<size_t>(n))};
}

template <typename... Args>
Case gives(std::string expected, const char* format, Args... args) {
  return {format, formatted(format, args...), std::move(expected)};
}

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases)
    EXPECT_TRUE(testutil::same_bytes(c.expected, c.actual)) << "format \"" << testutil::escaped(c.format) << "\"";
}

TEST(FormatText, AgreesWithPrintfOnCommonConversions) {
  // With "h" only the low 16 bits count: 0x12345 prints as 9029 (0x2345), 0xFFFF1234 as 1234 in
  // hex and 0x10009 as 11 in octal. In "%*.*d" the arguments 6, 3, -7 are width, precision and
  // value, which gives "-007" behind two spaces.
  check({
      like_printf("plain text, no conversions", 0),
      like_printf("%d %i %d %d %d", 0, 42, -1, INT_MAX, INT_MIN),
      like_printf("[%5d] [%-5d] [%05d] [%05d] [%1d]", 42, 42, 42, -42, 12345),
      like_printf("[%+d] [%+d] [% d] [% d] [%+ d] [% +d]", 5, -5, 5, -5, 5, 5),
      like_printf("[%.3d] [%8.3d] [%-8.3d] [%.1d] [%+.4d]", 7, -7, 7, 123, 9),
      like_printf("%u %u %o %o %#o", 0u, 4294967295u, 8u, 4294967295u, 8u),
      like_printf("%x %X %#x %#X %#010x %#-10x|", 0xdeadbeefu, 0xdeadbeefu, 255u, 255u, 255u, 255u),
      like_printf("[%08x] [%.6x] [%10.6X]", 0xabcu, 0xabcu, 0xabcu),
      like_printf("[%*d] [%*d] [%.*d] [%*.*d]", 5, 42, -4, 7, 3, 7, 6, 3, -7),
      like_printf("[%c] [%3c] [%-3c]", 'A', 'b', 'c'),
      like_printf("[%s] [%5s] [%-5s] [%.2s] [%5.1s] [%.0s] [%.9s]", "abc", "abc", "abc", "abc", "abc", "abc", "abc"),
      like_printf("100%% [%5%] [%-3%]", 0),
      like_printf("[%hd] [%hu] [%hx] [%ho]", 0x12345, 0x12345, 0xFFFF1234, 0x10009),
  });
}

TEST(FormatText, ConversionsOfThisSystem) {
  // "%lld" comes out as "%ld" because the first "l" is taken as a modifier, the second is an
  // unknown conversion shown as "%l", and the "d" is plain text. For "%#06.2x", 0x12 already has
  // its two digits, and zeros after the prefix fill up to six characters. The negative precision
  // for "%.*s" gives an empty field, where printf would print "abc".
  check({
      // Zero always shows its digit; "#" always prefixes, also for zero.
      gives("0 0 0", "%.0d %.d %.0x", 0, 0, 0u),
      gives("00 0x0 0X0 010", "%#o %#x %#X %#.0o", 0u, 0u, 0u, 8u),
      // "0" still fills after sign and prefix when a precision is given.
      gives("00007 -0007 0x0012", "%05.3d %05.3d %#06.2x", 7, -7, 0x12u),
      gives("[  abc] [    x] [<NULL>] [<NU] [  <NULL>]", "[%05s] [%05c] [%s] [%.3s] [%8s]", "abc", 'x',
            static_cast<const char*>(nullptr), static_cast<const char*>(nullptr), static_cast<const char*>(nullptr)),
      // "%p": eight zero-filled digits unless a width is given; "#" counts inside them.
      gives("00001234 0x001234 deadbeef [    1234] [1234    ]", "%p %#p %p [%8p] [%-8p]", 0x1234u, 0x1234u,
            0xdeadbeefu, 0x1234u, 0x1234u),
      gives("-32768 32768 8000 -1", "%hd %hu %hx %hi", 0x18000, 0x18000, 0x18000u, 0xFFFF),
      gives("7 -7 4294967295", "%ld %qd %lu", 7, -7, 0xFFFFFFFFu),
      // Unknown conversions show as "%" and the letter; what follows is text.
      gives("%k %k %ld %f %L %h", "%k %5k %lld %5.2f %-08.3L %hh", 1),
      // A negative "*" width left-justifies; a negative "*" precision counts as 0.
      gives("[7   ] [] [7]", "[%*d] [%.*s] [%.*d]", -4, 7, -1, "abc", -3, 7),
      // A format that ends inside a conversion ends with one "%".
      gives("%", "%", 1),
      gives("100%", "100%", 1),
      gives("a%", "a%-08.3", 1),
      gives("b%", "b%l", 1),
      gives("ERASING SECT.  8", "ERASING SECT.%3d", 8),
      gives("WRITING SECT. 10", "WRITING SECT.%3d", 10),
      gives("          .fpga  0x00000000  0x00288000  0x0000df98\n\r", "%15s  0x%08x  0x%08x  0x%08x\n\r", ".fpga",
            0u, 0x288000u, 0xdf98u),
      gives("Out of memory 800000 800000", "Out of memory %x %x", 0x800000u, 0x800000u),
  });
}

TEST(FormatText, CountStoresCharactersSoFar) {
  // "%n" prints nothing itself. The first count is 2 for "ab"; the second adds "cd" and the
  // five-wide "   42" to reach 9, and the final dot comes too late to be counted. Starting from -1
  // makes a missing store visible.
  int32_t first = -1;
  int32_t second = -1;
  EXPECT_EQ(formatted("ab%ncd%5d%n.", &first, 42, &second), "abcd   42.");
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 9);
}

TEST(FormatText, StopsAt255Characters) {
  const std::string long_text(300, 'a');
  const std::string tail(240, 't');
  struct Cut {
    std::string label;
    std::string expected;  // the 255 characters kept
    std::function<int32_t(char*)> run;
  };
  // The last case cuts a number in the middle: 240 characters of tail and 13 spaces of padding
  // make 253, so two of the seven digits fit and "%x" adds nothing. INT_MIN as a width means
  // left-justified, yet its magnitude does not fit an int, so it must not be negated carelessly.
  const std::vector<Cut> cuts = {
      {"plain text", std::string(255, 'a'), [&](char* b) { return format_text(b, long_text.c_str()); }},
      {"string", std::string(255, 'a'), [&](char* b) { return format_text(b, "%s!", long_text.c_str()); }},
      {"wide field", std::string(255, ' '), [&](char* b) { return format_text(b, "%300d", 1); }},
      {"huge width from *", "1" + std::string(254, ' '), [&](char* b) { return format_text(b, "%*d", INT_MIN, 1); }},
      {"number across the end", tail + std::string(13, ' ') + "12",
       [&](char* b) { return format_text(b, "%s%20d%x", tail.c_str(), 1234567, 0xabcu); }},
  };
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.label);
    // Larger than the 256 bytes that may be written and filled with a marker, so that a write
    // beyond the NUL is caught in the spare bytes instead of damaging other memory.
    std::array<char, 400> buffer;
    buffer.fill('\x5A');
    // The count leaves out the NUL, which goes to index 255.
    EXPECT_EQ(cut.run(buffer.data()), 255);
    EXPECT_TRUE(testutil::same_bytes(cut.expected, std::string_view(buffer.data(), 255)));
    EXPECT_EQ(buffer[255], '\0');
    size_t spoiled = std::string_view(buffer.data() + 256, buffer.size() - 256).find_first_not_of('\x5A');
    EXPECT_EQ(spoiled, std::string_view::npos) << "byte " << 256 + spoiled << " past the NUL was written";
  }
}

}  // namespace
