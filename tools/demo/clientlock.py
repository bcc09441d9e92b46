#!/usr/bin/env python3
"""Tells whether a client already runs for this user, by its single-instance lock.

Exit status 0 when a process holds the lock, with the lock's path on the first line of stdout and one line per
holding process ("PID EXECUTABLE") after it; 1 when no process holds it. The lock is the file QuorvelClient.lock,
locked with flock, in $XDG_RUNTIME_DIR when that is an absolute path to a folder of this user that no one else may
write into, else in $XDG_CACHE_HOME/tmp (default ~/.cache/tmp): the folder the client itself chooses.

    clientlock.py --folder   prints that folder, making the second one as the client would when it is missing;
                             exit status 1 when there is none (the client then takes no lock)
"""
import errno
import fcntl
import os
import stat
import sys

LOCK_NAME = "QuorvelClient.lock"


def is_private_folder(path):
    try:
        st = os.lstat(path)
    except OSError:
        return False
    return stat.S_ISDIR(st.st_mode) and st.st_uid == os.geteuid() and not st.st_mode & (stat.S_IWGRP | stat.S_IWOTH)


def xdg_folder(variable, fallback_under_home):
    value = os.environ.get(variable, "")
    if value.startswith("/"):
        return value
    home = os.environ.get("HOME", "")
    return os.path.join(home, fallback_under_home) if home else ""


def lock_folder(create=False):
    runtime = os.environ.get("XDG_RUNTIME_DIR", "")
    if runtime.startswith("/") and is_private_folder(runtime):
        return runtime
    cache = xdg_folder("XDG_CACHE_HOME", ".cache")
    # The client uses this folder only when it is private; otherwise it takes no lock at all.
    folder = os.path.join(cache, "tmp") if cache else ""
    if create and folder:
        try:
            os.makedirs(cache, 0o700, exist_ok=True)
            os.mkdir(folder, 0o700)
        except FileExistsError:
            pass
        except OSError:
            return ""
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
    if sys.argv[1:] == ["--folder"]:
        folder = lock_folder(create=True)
        if folder:
            print(folder)
        return 0 if folder else 1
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
