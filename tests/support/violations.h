// The check every end-to-end test makes of each run: the program broke no device rule of the simulated board.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sim/board/simulated_board.h"

namespace testutil {

::testing::AssertionResult no_violations(const sim::Board& board);       // the run on this board
::testing::AssertionResult no_violations(const nlohmann::json& report);  // the report `flashup run --report` wrote

}  // namespace testutil
