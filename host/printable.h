// Bytes from a file shown in a message: printable ASCII as it is, everything else escaped.
#pragma once

#include <string>
#include <string_view>

namespace sim {

// The bytes with every byte outside 0x20..0x7E, and the backslash, written as \xNN (the backslash as \\).
std::string printable(std::string_view bytes);

}  // namespace sim
