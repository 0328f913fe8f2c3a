// The simulated board: the access functions are defined in sim/board/board_backend.cpp.
#pragma once
