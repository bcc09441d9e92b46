#include "platform/terminationsignals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr int kTerminationSignals[] = { SIGTERM, SIGHUP, SIGINT };

// The handler has no other way to the instance; -1 while none lives.
std::atomic<int> g_writeFd { -1 };

void onTerminationSignal(int signal)
{
    const int savedErrno = errno;
    const int fd = g_writeFd.load();
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(signal);
        // Non-blocking: with the pipe full a wake-up is already waiting, and this byte is not needed.
        (void)!::write(fd, &byte, 1);
    }
    errno = savedErrno;
}

} // namespace

TerminationSignals::TerminationSignals()
{
    static_assert(sizeof kTerminationSignals / sizeof kTerminationSignals[0] == kCount, "one slot per signal");
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    m_readFd = fds[0];
    m_writeFd = fds[1];
    g_writeFd.store(m_writeFd);

    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    // Restarted system calls: a signal that only wakes the event loop must not fail the read or write it met.
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < kCount; ++i) {
        const int signal = kTerminationSignals[i];
        if (sigaction(signal, nullptr, &m_previous[i]) != 0)
            continue;
        // Whoever started us asked for this signal to pass by (nohup, a job started in the background).
        if (!(m_previous[i].sa_flags & SA_SIGINFO) && m_previous[i].sa_handler == SIG_IGN)
            continue;
        m_installed[i] = sigaction(signal, &action, nullptr) == 0;
    }
}

TerminationSignals::~TerminationSignals()
{
    if (!isValid())
        return;
    for (int i = 0; i < kCount; ++i) {
        if (m_installed[i])
            sigaction(kTerminationSignals[i], &m_previous[i], nullptr);
    }
    g_writeFd.store(-1);
    ::close(m_readFd);
    ::close(m_writeFd);
}

int TerminationSignals::takeSignal()
{
    int last = 0;
    unsigned char bytes[16];
    for (;;) {
        const ssize_t count = ::read(m_readFd, bytes, sizeof bytes);
        if (count > 0) {
            last = bytes[count - 1];
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        return last;
    }
}

} // namespace platform
