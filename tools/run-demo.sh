#!/usr/bin/env bash
# Installs, builds and starts the client on the bundled demo workbench (tools/demo). On a desktop (DISPLAY set) the
# client opens in a window and the demo server stops when it ends; without a display it runs under Xvfb, and a
# screenshot is saved once the start page has loaded (its path is printed). The demo's address is set as start_url
# in build/demo/quorvel.ini only while its server runs: the value the file held before is put back at the end,
# whatever ended first (the client, the server, a signal to the whole process group), and what ended is said.
# The demo's client and its updater keep their configuration, data and caches under build/demo as well, so that a
# demo leaves the user's own update state, download history and cookies as it found them. DEMO_DIR replaces
# build/demo (the tests run the demo in a folder of their own).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
run=${DEMO_DIR:-$build/demo}
port=${DEMO_PORT:-0}
ini="$run/quorvel.ini"
# Debian's own interpreter (tools/setup.sh installs it) where there is one: a version manager's shim first in PATH
# can take seconds to start on a busy machine.
python=/usr/bin/python3
[ -x "$python" ] || python=python3

# A client of this user, from any folder, makes every later start end at once without a window: say so rather
# than start one that shows nothing. Asked before the build, for a quick answer, and again after it.
refuse_if_a_client_runs() {
    local running
    running=$("$python" "$root/tools/demo/clientlock.py") || return 0
    {
        echo "A Quorvel client is already running for this user (it holds the lock $(head -n1 <<<"$running"))."
        sed -n '2,$s/^\([0-9]*\) \(.*\)/  process \1: \2/p' <<<"$running"
        echo "A second client would end at once without a window, so the demo was not started."
        echo "End the running client (its tray menu's exit item, or kill the process above), then run this again."
    } >&2
    exit 1
}
refuse_if_a_client_runs

# One demo per folder: two would build into the same tree and share the server's address file.
mkdir -p "$run"
# Children get the lock's descriptor closed (9>&-): the updater that the client starts may outlive this script.
exec 9>"$run/.run-demo.lock"
if ! flock -n 9; then
    echo "another run-demo.sh is using $run; wait for it to end or end it, then run this again" >&2
    exit 1
fi

bash "$root/tools/setup.sh"
# Only what the demo runs: the client, the updater that the client copies and starts, and the tool that writes the
# channel script for the demo server. tools/test.sh builds everything else.
BUILD_DIR="$build" bash "$root/tools/build.sh" QuorvelClient update webchanneljs
refuse_if_a_client_runs

# The client reads quorvel.ini beside its executable: run a copy in a folder of its own.
cp -f "$build/bin/QuorvelClient" "$run/QuorvelClient"
cp -f "$build/bin/update" "$run/update"
"$build/bin/webchanneljs" "$run/qwebchannel.js"

log="$run/server.log"
server=
previous_set=0
previous_url=
if previous_url=$("$python" "$root/tools/demo/starturl.py" get "$ini"); then
    previous_set=1
    # An address that an earlier demo left behind (one ended by force) is no one's choice: drop it too.
    [ -s "$run/server.url" ] && [ "$previous_url" = "$(head -n1 "$run/server.url")" ] && previous_set=0
fi
ini_written=0
stopped_by=
# How a child ended, from the status that wait gave.
ended_how() {
    if [ "$1" -gt 128 ]; then
        echo "killed by SIG$(kill -l "$(($1 - 128))")"
    else
        echo "exit status $1"
    fi
}
cleanup() {
    local status=$?
    # Whatever ended the run, the address must leave the file: nothing below may end this early, neither a
    # failing command under set -e nor a second signal.
    set +e
    trap '' INT TERM HUP
    [ -n "$stopped_by" ] && echo "the demo was stopped by $stopped_by" >&2
    if [ -n "$server" ]; then
        if kill "$server" 2>/dev/null; then
            wait "$server" 2>/dev/null
        else
            local server_status=0
            wait "$server" 2>/dev/null || server_status=$?
            echo "the demo server had ended before the demo did ($(ended_how "$server_status")); see $log" >&2
            [ "$status" = 0 ] && status=1
        fi
    fi
    # The demo server has stopped: put back the address the file held, so that it never names a dead server.
    if [ "$ini_written" = 1 ]; then
        local restored=0
        if [ "$previous_set" = 1 ]; then
            "$python" "$root/tools/demo/starturl.py" set "$ini" "$previous_url" || restored=$?
        else
            "$python" "$root/tools/demo/starturl.py" unset "$ini" || restored=$?
        fi
        if [ "$restored" = 0 ]; then
            echo "start_url in $ini is put back as it was before the demo"
        else
            echo "start_url in $ini could not be put back ($(ended_how "$restored")): it still names the demo's" \
                "address $url" >&2
            [ "$status" = 0 ] && status=1
        fi
    fi
    exit "$status"
}
trap cleanup EXIT
trap 'stopped_by=SIGINT; exit 130' INT
trap 'stopped_by=SIGTERM; exit 143' TERM
trap 'stopped_by=SIGHUP; exit 129' HUP

"$python" "$root/tools/demo/server.py" --port "$port" --webchannel-js "$run/qwebchannel.js" --verbose \
    >"$run/server.url" 2>"$log" 9>&- &
server=$!
# A bound for a server that never answers, not a pause: the wait ends as soon as the address line is complete or
# the server has ended. A start on a busy machine has taken over 10 s.
address_wait_seconds=90
url=
deadline=$((SECONDS + address_wait_seconds))
while :; do
    if [ "$(wc -l <"$run/server.url")" -gt 0 ]; then
        url=$(head -n1 "$run/server.url")
        break
    fi
    if ! kill -0 "$server" 2>/dev/null; then
        status=0
        wait "$server" || status=$?
        server=
        echo "the demo server ended (exit status $status) before it gave its address, so the demo was not" \
            "started; see $log" >&2
        exit 1
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
        echo "the demo server gave no address within $address_wait_seconds s, so the demo was not started;" \
            "see $log" >&2
        exit 1
    fi
    sleep 0.1
done
case "$url" in
http://127.0.0.1:[0-9]*) ;;
*)
    echo "the demo server gave no address but \"$url\", so the demo was not started; see $log" >&2
    exit 1
    ;;
esac
echo "demo workbench: $url"

ini_written=1
"$python" "$root/tools/demo/starturl.py" set "$ini" "$url"

# The updater writes last_check_time into the Client.conf of the configuration folder and would offer an installer
# pending in the cache's download folder; the client keeps its download history, cookies and logs beside them.
# The single-instance lock stays the user's: HOME alone decides its folder (and /run/user/<uid> holds a second one
# where it exists), so the demo's client ends at once beside a running client of the user, which the check above
# reports instead.
export XDG_CONFIG_HOME="$run/config" XDG_DATA_HOME="$run/data" XDG_CACHE_HOME="$run/cache"
mkdir -p -m 700 "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"

[ "$(id -u)" = 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1

page_loaded() { grep -q '"GET / HTTP' "$log"; }

# The client ended before it asked for the demo workbench's page. A client of this user that holds the lock now
# is why (the demo's own is gone); otherwise nothing more is known than the status.
client_ended_early() { # exit status
    local running
    if running=$("$python" "$root/tools/demo/clientlock.py"); then
        echo "the client ended (exit status $1) before it loaded the demo workbench: another client of this user" \
            "started meanwhile and holds the lock $(head -n1 <<<"$running"); end it and run this again" >&2
    else
        echo "the client ended (exit status $1) before it loaded the demo workbench at $url; see its output" \
            "above and $log" >&2
    fi
    exit 1
}

if [ -n "${DISPLAY:-}" ]; then
    status=0
    "$run/QuorvelClient" 9>&- || status=$?
    page_loaded || client_ended_early "$status"
    exit "$status"
fi

shot="$run/screenshot.png"
ended="$run/client.ended"
rm -f "$shot" "$ended"
# Like the server's, a bound for a client that never loads the page, not a pause.
export RUN_DIR="$run" SERVER_LOG="$log" SHOT="$shot" ENDED="$ended" LOAD_WAIT_SECONDS=120
xvfb-run -a -s "-screen 0 1280x800x24" bash "$root/tools/xsession.sh" bash -c '
    "$RUN_DIR/QuorvelClient" &
    client=$!
    # The start page has loaded once the server answered it; give the engine a moment to paint it.
    deadline=$((SECONDS + LOAD_WAIT_SECONDS))
    until grep -q "\"GET / HTTP" "$SERVER_LOG"; do
        if ! kill -0 "$client" 2>/dev/null; then
            status=0
            wait "$client" || status=$?
            echo "$status" >"$ENDED"
            exit 1
        fi
        if [ "$SECONDS" -ge "$deadline" ]; then
            echo "the client did not load the demo workbench within $LOAD_WAIT_SECONDS s; see $SERVER_LOG" >&2
            kill "$client" 2>/dev/null
            wait "$client" 2>/dev/null
            exit 1
        fi
        sleep 0.1
    done
    sleep 4
    import -window root "$SHOT"
    kill "$client" 2>/dev/null
    wait "$client" 2>/dev/null
    true' 9>&- || true
[ -s "$ended" ] && client_ended_early "$(cat "$ended")"
if [ -s "$shot" ]; then
    echo "screenshot of the client on the demo workbench: $shot"
else
    echo "no screenshot was taken" >&2
    exit 1
fi
