// Comparing byte strings in tests, with a message that shows where they part.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace testutil {

std::string escaped(std::string_view bytes);  // the bytes as C-like text: \r, \n, \0 and \xNN for the unprintable

// Success when actual equals expected; otherwise both texts and the offset and values of the first differing byte.
::testing::AssertionResult same_bytes(std::string_view expected, std::string_view actual);

}  // namespace testutil
