#!/usr/bin/env python3
"""Tells whether a client already runs for this user, by its single-instance lock.

Exit status 0 when a process holds the lock, with the lock's path on the first line of stdout and one line per
holding process ("PID EXECUTABLE") after it; 1 when no process holds it. The lock is the file QuorvelClient.lock,
locked with flock, in /run/user/<uid> when that is this user's own folder of mode 0700, else in $XDG_CACHE_HOME/tmp
(default ~/.cache/tmp): the folder the client itself chooses, whatever $XDG_RUNTIME_DIR says.
"""
import errno
import fcntl
import os
import stat
import sys

LOCK_NAME = "QuorvelClient.lock"


def own_folder_mode(path):
    """The permission bits of a real folder (not a link) of this user; None for anything else."""
    try:
        st = os.lstat(path)
    except OSError:
        return None
    return stat.S_IMODE(st.st_mode) if stat.S_ISDIR(st.st_mode) and st.st_uid == os.geteuid() else None


def is_private_folder(path):
    mode = own_folder_mode(path)
    return mode is not None and not mode & (stat.S_IWGRP | stat.S_IWOTH)


def xdg_folder(variable, fallback_under_home):
    value = os.environ.get(variable, "")
    if value.startswith("/"):
        return value
    home = os.environ.get("HOME", "")
    return os.path.join(home, fallback_under_home) if home else ""


def lock_folder():
    runtime = "/run/user/%d" % os.geteuid()
    if own_folder_mode(runtime) == 0o700:
        return runtime
    cache = xdg_folder("XDG_CACHE_HOME", ".cache")
    # The client uses this folder only when it is private; otherwise it takes no lock at all.
    folder = os.path.join(cache, "tmp") if cache else ""
    return folder if folder and is_private_folder(folder) else ""


def holders(path):
    """The processes of this user with the lock file open (others' /proc entries cannot be read)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            fds = os.listdir("/proc/%s/fd" % pid)
        except OSError:
            continue
        for fd in fds:
            try:
                if os.readlink("/proc/%s/fd/%s" % (pid, fd)) == path:
                    try:
                        exe = os.readlink("/proc/%s/exe" % pid)
                    except OSError:
                        exe = "?"
                    found.append((int(pid), exe))
                    break
            except OSError:
                continue
    return sorted(found)


def held(path):
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError as error:
        if error.errno == errno.ENOENT:
            return False
        raise
    try:
        # A shared lock conflicts with the client's exclusive one; released at once so that no client starting
        # at this moment takes it for a running one for longer than this call.
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        fcntl.flock(fd, fcntl.LOCK_UN)
        return False
    except OSError as error:
        if error.errno in (errno.EWOULDBLOCK, errno.EAGAIN):
            return True
        raise
    finally:
        os.close(fd)


def main():
    folder = lock_folder()
    if not folder:
        return 1
    path = os.path.join(folder, LOCK_NAME)
    if not held(path):
        return 1
    print(path)
    for pid, exe in holders(path):
        print("%d %s" % (pid, exe))
    return 0


if __name__ == "__main__":
    sys.exit(main())
