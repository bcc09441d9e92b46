#!/usr/bin/env python3
"""Waits until an X selection has an owner on $DISPLAY: a window manager owns WM_S<screen>, a system tray host
_NET_SYSTEM_TRAY_S<screen>, from the moment it can serve its clients.

usage: wait-selection.py SELECTION PID SECONDS

PID is the program expected to take it: should it end first, waiting on is pointless.
Exit status: 0 owned, 1 PID ended first, 2 not owned within SECONDS, 3 the display cannot be opened.
"""
import ctypes
import ctypes.util
import os
import select
import sys
import time

STRUCTURE_NOTIFY_MASK = 1 << 17
# Longest time between two looks at PID; the owner's announcement wakes the wait at once.
PID_CHECK_S = 0.1


def running(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as stat:
            # A process that ended but is not yet reaped is a zombie: "pid (name) Z ...".
            return stat.read().rsplit(b")", 1)[1].split()[0] != b"Z"
    except (OSError, IndexError):
        return False


def main():
    if len(sys.argv) != 4:
        sys.stderr.write(__doc__)
        return 64
    selection, pid, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    xlib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XInternAtom.restype = ctypes.c_ulong
    xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    xlib.XGetSelectionOwner.restype = ctypes.c_ulong
    xlib.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    xlib.XDefaultRootWindow.restype = ctypes.c_ulong
    xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    xlib.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
    xlib.XConnectionNumber.argtypes = [ctypes.c_void_p]
    xlib.XPending.argtypes = [ctypes.c_void_p]
    xlib.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]

    display = xlib.XOpenDisplay(None)
    if not display:
        sys.stderr.write(f"wait-selection: cannot open display {os.environ.get('DISPLAY', '(DISPLAY unset)')}\n")
        return 3
    atom = xlib.XInternAtom(display, selection.encode(), 0)
    # A new owner announces itself to the root window's StructureNotify listeners with a MANAGER message.
    # Listening before the first look leaves no gap in which the claim could pass unseen.
    xlib.XSelectInput(display, xlib.XDefaultRootWindow(display), STRUCTURE_NOTIFY_MASK)
    connection = xlib.XConnectionNumber(display)
    event = ctypes.create_string_buffer(256)  # larger than any XEvent
    deadline = time.monotonic() + seconds
    status = 2
    while True:
        while xlib.XPending(display):
            xlib.XNextEvent(display, event)
        if xlib.XGetSelectionOwner(display, atom):
            status = 0
            break
        if not running(pid):
            status = 1
            break
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            break
        select.select([connection], [], [], min(remaining, PID_CHECK_S))
    xlib.XCloseDisplay(display)
    return status


if __name__ == "__main__":
    sys.exit(main())
