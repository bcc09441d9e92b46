#pragma once

#include <string>

namespace platform {

// A process-wide named lock that vanishes with its holder, so a crashed holder never leaves it taken: an
// exclusive, non-blocking flock on <runtime folder>/<name>.lock.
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

    // Creates (takes) the name. Returns false when the lock could not be created at all;
    // alreadyExisted() is then false too. When another process holds it, returns false with alreadyExisted().
    bool create(const std::wstring &name);

    bool isHeld() const { return m_fd >= 0; }
    bool alreadyExisted() const { return m_alreadyExisted; }

    // Releases the name, as closing the handle does.
    void close();

private:
    int m_fd = -1;
    bool m_alreadyExisted = false;
};

} // namespace platform
