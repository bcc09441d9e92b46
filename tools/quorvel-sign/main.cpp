// quorvel-sign: appends a detached CMS signature and its trailer to a file, or checks one.
//   quorvel-sign --key KEY.pem --cert CERT.pem [--chain CHAIN.pem] FILE
//   quorvel-sign --verify FILE
// It refuses, leaving FILE as it was, a key that does not belong to the certificate, a certificate whose
// signatures the updater would reject for its usages, a chain that does not parse whole, a FILE that is signed
// already, one that is no regular file or a symbolic link, one that changes while it is signed, and a signed copy
// that does not verify as the updater will verify it. The signed copy is written in a private folder of its own
// beside FILE, so nothing that others planted in the folder is written through and nobody can swap it. Names are
// used as the bytes they are given.
#include "platform/codesign.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr char kUsage[] = "usage: quorvel-sign --key KEY.pem --cert CERT.pem [--chain CHAIN.pem] FILE\n"
                          "       quorvel-sign --verify FILE\n";

int usage()
{
    std::fputs(kUsage, stderr);
    return 2;
}

// A logout, a closed terminal or Ctrl+C while a large installer is copied: the partial copy goes with the process,
// which then ends of the signal as it would have (its disposition is the default again, SA_RESETHAND, and the signal
// raised here is delivered once the handler returns).
void onEndingSignal(int signal)
{
    platform::removePartialSignedFile();
    ::raise(signal);
}

void removePartialFileOnEndingSignals()
{
    for (const int signal : { SIGTERM, SIGHUP, SIGINT }) {
        struct sigaction previous = {};
        // Whoever started the tool asked for this signal to pass by (nohup, a job started in the background).
        if (sigaction(signal, nullptr, &previous) != 0
            || (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler == SIG_IGN))
            continue;
        struct sigaction action = {};
        action.sa_handler = onEndingSignal;
        sigemptyset(&action.sa_mask);
        for (const int other : { SIGTERM, SIGHUP, SIGINT })
            sigaddset(&action.sa_mask, other);
        action.sa_flags = SA_RESETHAND;
        sigaction(signal, &action, nullptr);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    std::string key, cert, chain, file;
    bool verify = false;
    bool haveChain = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&](std::string &value) {
            if (i + 1 >= argc)
                return false;
            value = argv[++i];
            return true;
        };
        if (arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--key") {
            if (!next(key))
                return usage();
        } else if (arg == "--cert") {
            if (!next(cert))
                return usage();
        } else if (arg == "--chain") {
            if (!next(chain))
                return usage();
            haveChain = true;
        } else if (arg == "--verify") {
            verify = true;
        } else if (!arg.empty() && arg[0] != '-' && file.empty()) {
            file = arg;
        } else {
            return usage();
        }
    }
    if (file.empty() || (haveChain && chain.empty()))
        return usage();

    const std::string shown = platform::shownName(file);
    std::string error;
    if (verify) {
        if (!platform::verifySignedFile(file, &error)) {
            std::fprintf(stderr, "quorvel-sign: %s: %s\n", shown.c_str(), error.c_str());
            return 1;
        }
        std::printf("%s: signature verified\n", shown.c_str());
        return 0;
    }
    if (key.empty() || cert.empty())
        return usage();
    removePartialFileOnEndingSignals();
    if (!platform::signFile(file, key, cert, chain, &error)) {
        std::fprintf(stderr, "quorvel-sign: %s: %s\n", shown.c_str(), error.c_str());
        return 1;
    }
    return 0;
}
