#pragma once

namespace platform {

// SIGTERM, SIGHUP and SIGINT (a logout, a shutdown, a closed terminal, Ctrl+C) as bytes on a pipe, so that the
// program ends through its event loop, with everything saved, instead of dying where the signal found it. The
// handler only writes the signal's number to the pipe; whoever watches readFd() does the work. One instance per
// process; while it lives its handlers are in force, and the signals' default actions come back with its end.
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
    int m_readFd = -1;
    int m_writeFd = -1;
};

} // namespace platform
