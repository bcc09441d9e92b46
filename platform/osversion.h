#pragma once

// The version of the running system, in the four numbers the programs were written to read.
namespace platform {

struct SystemVersion
{
    int major = 0;
    int minor = 0;
    int servicePackMajor = 0;
    int servicePackMinor = 0;
};

// The kernel release (uname) as major and minor; the service-pack numbers have no counterpart and stay 0. All four
// are 0 when the release cannot be read.
SystemVersion systemVersion();

} // namespace platform
