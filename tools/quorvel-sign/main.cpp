// quorvel-sign: appends a detached CMS signature and its trailer to a file, or checks one.
//   quorvel-sign --key KEY.pem --cert CERT.pem [--chain CHAIN.pem] FILE
//   quorvel-sign --verify FILE
// It refuses, leaving FILE as it was, a key that does not belong to the certificate, a certificate whose
// signatures the updater would reject for its usages, a FILE that is signed already, one that is no regular file
// and one that changes while it is signed. The signed copy is written to a new file of its own beside FILE, so
// nothing that others planted in the folder is written through; a FILE that is a symbolic link is replaced by the
// signed copy. A signed FILE whose signature does not verify against this machine's trust store gets a warning.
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
    // Checked as the updater checks a download, against this machine's trust store. The status stays 0: the
    // machine that signs need not trust the root that the users' machines trust.
    if (!platform::verifySignedFile(platform::fromNativePath(file), &error)) {
        std::fprintf(stderr,
            "quorvel-sign: warning: %s is signed, but its signature does not verify on this machine: %s\n"
            "quorvel-sign: the updater accepts a signature only where its certificate is valid and chains to a root"
            " that machine trusts;"
            " when an intermediate CA issued the certificate, sign with --chain CHAIN.pem holding the intermediates,"
            " so that they travel with the signature\n",
            file.c_str(), error.c_str());
    }
    return 0;
}
