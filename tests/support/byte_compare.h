// Test helpers: byte buffers compared with the first difference shown, and console text as it reaches the wire.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace fixture {

// Success when both hold the same bytes; otherwise names the first differing offset with the bytes around it.
::testing::AssertionResult same_bytes(std::span<const uint8_t> actual, std::span<const uint8_t> expected);

// The bytes the console sends for text: a CR before every LF.
std::string wire(std::string_view text);

}  // namespace fixture
