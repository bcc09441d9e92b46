#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace platform {

// A per-user named lock that vanishes with its holder, so a crashed holder never leaves it taken: an exclusive,
// non-blocking flock on <folder>/<name>.lock in each lock folder of the user (see paths.h): always the one that
// HOME decides, and the login session's /run/user/<uid> as well when it is the user's own private folder. Two
// holders meet whenever they share either folder, so the environment of a start never lets a second one in.
// create() never blocks; alreadyExisted() tells that another process holds the name.
class NamedMutex
{
public:
    NamedMutex() = default;
    ~NamedMutex();
    NamedMutex(const NamedMutex &) = delete;
    NamedMutex &operator=(const NamedMutex &) = delete;
    NamedMutex(NamedMutex &&other) noexcept;
    NamedMutex &operator=(NamedMutex &&other) noexcept;

    // Creates (takes) the name: true when every lock folder that could be had is locked. When another process
    // holds the name in any of them, returns false with alreadyExisted() and holds nothing. When no lock could be
    // made at all, returns false with alreadyExisted() false.
    bool create(const std::wstring &name);

    bool isHeld() const { return m_fds[0] >= 0 || m_fds[1] >= 0; }
    bool alreadyExisted() const { return m_alreadyExisted; }
    // After create() found the name held: the PID of the process that holds it, as the kernel's lock table names
    // it; 0 when it could not be told (the lock was let go meanwhile, or its holder lies outside this PID space).
    pid_t holderPid() const { return m_holderPid; }
    // What kept a lock from being made (the folder, the open or the lock, with the path and the system's reason),
    // empty when nothing did. Set after a failed create(), and after one that holds only the session's lock.
    const std::string &failure() const { return m_failure; }

    // Releases the name, as closing the handle does.
    void close();

private:
    // Takes the lock file of the name in one folder into m_fds[slot]; false when another process holds it.
    bool lockIn(const std::wstring &folder, const std::wstring &name, int slot);

    void addFailure(const std::string &what);

    int m_fds[2] = { -1, -1 };
    bool m_alreadyExisted = false;
    pid_t m_holderPid = 0;
    std::string m_failure;
};

// One line of the kernel's lock table (/proc/locks): the PID of the process that took an flock on the file of
// that inode number on one of the devices, 0 for any other line (a waiter's, a lock of another kind, another
// file's, a file's of the same inode number on another device).
pid_t flockTakerIn(const std::string &line, ino_t inode, const std::vector<dev_t> &devices);

} // namespace platform
