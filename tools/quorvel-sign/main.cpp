// quorvel-sign: appends a detached CMS signature and its trailer to a file, or checks one.
//   quorvel-sign --key KEY.pem --cert CERT.pem [--chain CHAIN.pem] FILE
//   quorvel-sign --verify FILE
// It refuses, leaving FILE as it was, a certificate whose signatures the updater would reject for its usages and a
// FILE that is signed already.
#include "platform/codesign.h"
#include "platform/paths.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int usage()
{
    std::fprintf(stderr,
        "usage: quorvel-sign --key KEY.pem --cert CERT.pem [--chain CHAIN.pem] FILE\n"
        "       quorvel-sign --verify FILE\n");
    return 2;
}

} // namespace

int main(int argc, char *argv[])
{
    std::string key, cert, chain, file;
    bool verify = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&](std::string &value) {
            if (i + 1 >= argc)
                return false;
            value = argv[++i];
            return true;
        };
        if (arg == "--key") {
            if (!next(key))
                return usage();
        } else if (arg == "--cert") {
            if (!next(cert))
                return usage();
        } else if (arg == "--chain") {
            if (!next(chain))
                return usage();
        } else if (arg == "--verify") {
            verify = true;
        } else if (!arg.empty() && arg[0] != '-' && file.empty()) {
            file = arg;
        } else {
            return usage();
        }
    }
    if (file.empty())
        return usage();

    std::string error;
    if (verify) {
        if (!platform::verifySignedFile(platform::fromNativePath(file), &error)) {
            std::fprintf(stderr, "quorvel-sign: %s: %s\n", file.c_str(), error.c_str());
            return 1;
        }
        std::printf("%s: signature verified\n", file.c_str());
        return 0;
    }
    if (key.empty() || cert.empty())
        return usage();
    if (!platform::signFile(platform::fromNativePath(file), platform::fromNativePath(key),
            platform::fromNativePath(cert), platform::fromNativePath(chain), &error)) {
        std::fprintf(stderr, "quorvel-sign: %s: %s\n", file.c_str(), error.c_str());
        return 1;
    }
    return 0;
}
