#!/usr/bin/env bash
# Runs a command on the X display that xvfb-run gives it, with a window manager (maximise, activation) and a
# system tray host (QSystemTrayIcon is unavailable without one), both ended with the command. The command starts
# once both have claimed their selections; when either does not, the session fails with what that host said.
set -u
here=$(cd "$(dirname "$0")" && pwd)
# A bound for a starved machine, not a pause: each wait ends as soon as its host has claimed its selection.
claim_seconds=60
# Debian's own interpreter (tools/setup.sh installs it) where there is one: a version manager's shim first in PATH
# can take seconds to start on a busy machine.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
logs=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-xsession-XXXXXX")
wm=
tray=
end_hosts() {
    [ -n "$tray" ] && kill "$tray" 2>/dev/null
    [ -n "$wm" ] && kill "$wm" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$logs"
}
trap end_hosts EXIT

# Says what went wrong and what the host wrote.
report() { # message log
    echo "xsession: $1" >&2
    if [ -s "$2" ]; then
        echo "xsession: its output:" >&2
        cat "$2" >&2
    fi
}

# A process that ended is reaped by this shell at once; until then it is a zombie ("pid (name) Z ...").
running() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    stat=${stat##*) }
    [ "${stat%% *}" != Z ]
}

# xvfb-run -a gives up after ten display numbers that it found taken (sessions starting side by side pick the same
# free number) and then runs its command all the same, on a display that it started no server for: one that
# another session has taken meanwhile, or none. Go on only on the server that this session's xvfb-run started.
if [ "$(cat "/proc/$PPID/comm" 2>/dev/null)" = xvfb-run ]; then
    number=${DISPLAY#*:}
    number=${number%%.*}
    server=$(tr -d ' \n' 2>/dev/null <"/tmp/.X$number-lock")
    server_parent=
    if [ -n "$server" ] && stat=$(cat "/proc/$server/stat" 2>/dev/null); then
        read -r _ server_parent _ <<<"${stat##*) }"
    fi
    if [ "$server_parent" != "$PPID" ]; then
        echo "xsession: xvfb-run started no X server for $DISPLAY: it found every display number it tried taken" \
            "by sessions starting at the same time, and ran the session anyway; start it again" >&2
        exit 1
    fi
fi

openbox --sm-disable >"$logs/openbox" 2>&1 &
wm=$!
trayer --edge bottom --align right --widthtype pixel --width 120 --heighttype pixel --height 24 >"$logs/trayer" 2>&1 &
tray=$!

# Waits until the host claims the selection that makes it serve the display; fails the session otherwise.
claim() { # name pid selection
    local status=0
    "$python" "$here/wait-selection.py" "$3" "$2" "$claim_seconds" 2>"$logs/wait" || status=$?
    case $status in
    0) return 0 ;;
    1) report "$1 ended before it claimed $3 on $DISPLAY" "$logs/$1" ;;
    2) report "$1 did not claim $3 on $DISPLAY within $claim_seconds s" "$logs/$1" ;;
    *) report "cannot wait for $1 to claim $3 on $DISPLAY: $(cat "$logs/wait")" "$logs/$1" ;;
    esac
    exit 1
}
claim openbox "$wm" WM_S0
claim trayer "$tray" _NET_SYSTEM_TRAY_S0

"$@"
rc=$?
# A host gone during the run explains the failures of the tests that needed it.
running "$wm" || report "openbox ended during the session" "$logs/openbox"
running "$tray" || report "trayer ended during the session" "$logs/trayer"
exit $rc
