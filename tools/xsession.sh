#!/usr/bin/env bash
# Runs a command on the X display that xvfb-run gives it, with a window manager (maximise, activation) and a
# system tray host (QSystemTrayIcon is unavailable without one), both ended with the command.
set -u
openbox --sm-disable >/dev/null 2>&1 &
wm=$!
trayer --edge bottom --align right --widthtype pixel --width 120 --heighttype pixel --height 24 >/dev/null 2>&1 &
tray=$!
# Give both a moment to claim their selections before the first window maps.
for _ in $(seq 1 50); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    sleep 0.1
done
sleep 0.5
"$@"
rc=$?
kill "$tray" "$wm" 2>/dev/null
wait 2>/dev/null
exit $rc
