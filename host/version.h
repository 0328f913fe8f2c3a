// The tool's version, as `flashup --version` prints it and every report records it.
#pragma once

#include <string_view>

namespace flashup {

std::string_view tool_version();  // `git describe` of the source tree at build time, else the project version

}  // namespace flashup
