#!/usr/bin/env python3
"""Tells whether a client already runs for this user, by its single-instance lock.

Exit status 0 when a process holds the lock, with the lock's path on the first line of stdout and one line per
holding process ("PID EXECUTABLE") after it; 1 when no process holds it. The lock is the file QuorvelClient.lock,
locked with flock, in each of the folders the client locks it in, whatever the XDG variables say: $HOME/.cache/tmp
(HOME from the password database when unset), and /run/user/<uid> as well when that is this user's own folder of
mode 0700. A client holding either is a running client.
"""
import errno
import fcntl
import os
import pwd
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


def home_folder():
    home = os.environ.get("HOME", "")
    if home.startswith("/"):
        return home
    try:
        return pwd.getpwuid(os.geteuid()).pw_dir
    except KeyError:
        return ""


def lock_folders():
    """The client's lock folders, the one of HOME first; a folder the client would not use is left out."""
    folders = []
    home = home_folder()
    if home and is_private_folder(os.path.join(home, ".cache", "tmp")):
        folders.append(os.path.join(home, ".cache", "tmp"))
    runtime = "/run/user/%d" % os.geteuid()
    if own_folder_mode(runtime) == 0o700:
        folders.append(runtime)
    return folders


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
    for folder in lock_folders():
        path = os.path.join(folder, LOCK_NAME)
        if held(path):
            print(path)
            for pid, exe in holders(path):
                print("%d %s" % (pid, exe))
            return 0
    return 1


if __name__ == "__main__":
    sys.exit(main())
