#pragma once

// A second writer of a settings store, placed between another writer's read of the store and its write: it holds the
// lock file that QSettings takes to write the store ("<file>.lock"), waits until someone else has tried that lock
// (QLockFile opens the lock file to see who holds it), then replaces the store with its own bytes, as a peer that
// takes the lock does, and releases the lock. It waits for these states, never for a time; the bound only ends a
// test whose writer never comes.

#include <QByteArray>
#include <QFile>
#include <QLockFile>
#include <QSaveFile>
#include <QString>

#include <atomic>
#include <poll.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

class LockedWriter
{
public:
    LockedWriter(const QString &storeFile, const QByteArray &bytes)
        : m_storeFile(storeFile)
        , m_bytes(bytes)
        , m_lock(storeFile + QLatin1String(".lock"))
    {
        if (!m_lock.tryLock(0))
            return;
        // Watched only once it is ours, so that our own opening of it is not taken for someone else's attempt.
        m_inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (m_inotify < 0
            || inotify_add_watch(
                   m_inotify, QFile::encodeName(m_storeFile + QLatin1String(".lock")).constData(), IN_OPEN)
                < 0) {
            m_lock.unlock();
            return;
        }
        m_thread = std::thread([this] { run(); });
    }

    ~LockedWriter()
    {
        waitForEnd();
        if (m_inotify >= 0)
            ::close(m_inotify);
    }

    LockedWriter(const LockedWriter &) = delete;
    LockedWriter &operator=(const LockedWriter &) = delete;

    // Whether the lock was taken and is being watched.
    bool isArmed() const { return m_thread.joinable() || m_done; }

    // Waits until the writer has released the lock; true when it wrote its bytes after another writer tried the lock.
    bool waitForEnd()
    {
        if (m_thread.joinable())
            m_thread.join();
        return m_wrote;
    }

private:
    void run()
    {
        bool tried = false;
        for (int waited = 0; !tried && waited < kBoundMs; waited += kPollMs) {
            pollfd fd { m_inotify, POLLIN, 0 };
            if (::poll(&fd, 1, kPollMs) <= 0)
                continue;
            alignas(inotify_event) char buffer[4096];
            tried = ::read(m_inotify, buffer, sizeof buffer) > 0;
        }
        if (tried) {
            QSaveFile file(m_storeFile);
            m_wrote = file.open(QIODevice::WriteOnly) && file.write(m_bytes) == m_bytes.size() && file.commit();
        }
        m_lock.unlock();
        m_done = true;
    }

    static constexpr int kPollMs = 100;
    static constexpr int kBoundMs = 120000;

    const QString m_storeFile;
    const QByteArray m_bytes;
    QLockFile m_lock;
    int m_inotify = -1;
    std::atomic<bool> m_wrote { false };
    std::atomic<bool> m_done { false };
    std::thread m_thread;
};
