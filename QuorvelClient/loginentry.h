#pragma once

#include <string>

// One saved login of the options store: the user name, then the password.
struct LoginEntry
{
    std::wstring userName;
    std::wstring password;

    bool operator==(const LoginEntry &other) const { return userName == other.userName && password == other.password; }
};
