/*
 * Gives the program's one global error number its storage.
 */
#include "runtime/errors.h"

#include "board/board.h"

// run_arm looks this up by symbol name; renaming it leaves stats.error_code empty.
PROGRAM_STATE uint32_t error_code;
