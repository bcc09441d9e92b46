#include "platform/osversion.h"

#include <cstdlib>
#include <sys/utsname.h>

namespace platform {

SystemVersion systemVersion()
{
    SystemVersion version;
    utsname name {};
    if (uname(&name) != 0)
        return version;
    // The release reads like "6.1.0-13-amd64": the first two numbers are what the programs call major and minor.
    char *end = nullptr;
    const long major = std::strtol(name.release, &end, 10);
    if (end == name.release)
        return version;
    version.major = static_cast<int>(major);
    if (*end == '.') {
        const char *minorStart = end + 1;
        const long minor = std::strtol(minorStart, &end, 10);
        if (end != minorStart)
            version.minor = static_cast<int>(minor);
    }
    return version;
}

} // namespace platform
