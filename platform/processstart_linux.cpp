/*
 * Starts a program with posix_spawn, passing the file as argv[0], the parameter text as the only
 * further argument when it is not empty, and the caller's environment. The child starts with every
 * signal at its default handler and nothing blocked. The caller then either waits for the child
 * and records how it ended, or leaves a detached thread to reap it.
 */
#include "platform/processstart.h"

#include "platform/paths.h"

#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char **environ;

namespace platform {

StartResult startProcess(const std::wstring &file, const std::wstring &parameters, WindowMode mode, bool wait)
{
    (void)mode; // no hidden or shown starts on this platform
    StartResult result;
    const std::string path = toNativePath(file);
    const std::string argument = toNativePath(parameters);
    // An empty path is reported as ENOENT without trying to spawn.
    if (path.empty()) {
        result.startError = ENOENT;
        return result;
    }

    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(path.c_str()));
    if (!argument.empty())
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The child starts with default signal handling, whatever handlers the caller installed.
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attributes, &all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno, so rc itself becomes
    // startError.
    const int rc = posix_spawn(&pid, path.c_str(), nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        result.startError = rc;
        return result;
    }
    result.started = true;

    if (wait) {
        int status = 0;
        pid_t waited;
        do {
            waited = waitpid(pid, &status, 0);
        } while (waited < 0 && errno == EINTR);
        // If waitpid fails for a reason other than EINTR, exitCode stays -1 and exitSignal stays
        // 0.
        if (waited == pid && WIFEXITED(status))
            result.exitCode = WEXITSTATUS(status);
        else if (waited == pid && WIFSIGNALED(status))
            result.exitSignal = WTERMSIG(status);
    } else {
        // The thread captures only the pid. It blocks until the child ends and reaps it, so the
        // child never stays a zombie after this call returns.
        std::thread([pid] {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
        }).detach();
    }
    return result;
}

} // namespace platform
