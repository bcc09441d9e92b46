#pragma once

#include <string>

namespace platform {

// Lets the owner run the file (mode 0700): a downloaded program arrives without permission to run, and its
// name is no reason to run it. False when the mode could not be set.
bool makeExecutable(const std::wstring &path);

} // namespace platform
