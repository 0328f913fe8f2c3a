/*
 * Registers a single test with an empty body, so it passes whenever it runs.
 */
#include <gtest/gtest.h>
TEST(Runtime, Placeholder) {}
