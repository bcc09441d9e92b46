#pragma once

#include <csignal>

namespace platform {

// SIGTERM, SIGHUP and SIGINT (a logout, a shutdown, a closed terminal, Ctrl+C) as bytes on a pipe, so that the
// program ends through its event loop, with everything saved, instead of dying where the signal found it. The
// handler only writes the signal's number to the pipe; whoever watches readFd() does the work. One instance per
// process; while it lives its handlers are in force, and the dispositions it found come back with its end.
// A signal that was ignored when it was made stays ignored: a client started with nohup must outlive its
// terminal, and a background job started with SIGINT ignored must not end on the Ctrl+C meant for the shell.
class TerminationSignals
{
public:
    // Makes the pipe and installs the handlers; isValid() tells whether both worked.
    TerminationSignals();
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals &) = delete;
    TerminationSignals &operator=(const TerminationSignals &) = delete;

    bool isValid() const { return m_readFd >= 0; }
    // Becomes readable when a signal has come; -1 when not valid.
    int readFd() const { return m_readFd; }
    // Empties the pipe and returns the last signal read from it, 0 when none was waiting. Never blocks.
    int takeSignal();

private:
    static constexpr int kCount = 3;

    int m_readFd = -1;
    int m_writeFd = -1;
    // What each signal's disposition was before; restored only where a handler of ours was installed.
    struct sigaction m_previous[kCount] = {};
    bool m_installed[kCount] = {};
};

} // namespace platform
