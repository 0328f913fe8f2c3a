// The command-line syntax of the flash chip's faults (--fault KIND:ARG[:ARG]), read and written back.
#pragma once

#include <string>
#include <string_view>

#include "sim/nor/nor_flash.h"

namespace sim {

// One fault in the command-line syntax; std::invalid_argument when malformed.
FlashFault parse_flash_fault(std::string_view text);
std::string flash_fault_text(const FlashFault& fault);  // the fault in the command-line syntax
std::string_view flash_fault_help();                    // the syntax of faults, for --help

}  // namespace sim
