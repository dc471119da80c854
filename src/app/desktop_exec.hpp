#pragma once
// A desktop entry's Exec line as the argument vector of a program started
// with nothing to open: field codes dropped as the desktop-entry rules say.
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace halvane::app {

// `exec`: the Exec value as the key file reader gives it (its own escapes
// undone). Quoting is read as the rules say; %f %F %u %U (files and URLs,
// none here), %i %c %k (icon, name, entry file) and the deprecated codes are
// dropped, an argument that is only a field code with it; %% is a %.
result<std::vector<std::string>> exec_arguments(std::string_view exec);

}  // namespace halvane::app
