/*
 * Gives the owner read, write and run permission; an empty path fails at once.
 */
#include "platform/filemode.h"

#include "platform/paths.h"

#include <sys/stat.h>

namespace platform {

bool makeExecutable(const std::wstring &path)
{
    return !path.empty() && chmod(toNativePath(path).c_str(), S_IRWXU) == 0;
}

} // namespace platform
