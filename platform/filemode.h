#pragma once

#include <string>

namespace platform {

// Lets the owner run the file (mode 0700). A downloaded program carries no mode bits of its own here, while
// Windows runs any file whose name says it is a program. False when the mode could not be set.
bool makeExecutable(const std::wstring &path);

} // namespace platform
