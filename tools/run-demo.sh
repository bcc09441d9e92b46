#!/usr/bin/env bash
# Installs, builds and starts the client on the bundled demo workbench (tools/demo). On a desktop (DISPLAY set) the
# client opens in a window and the demo server stops when it ends; without a display it runs under Xvfb, and a
# screenshot is saved once the start page has loaded (its path is printed).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
run="$build/demo"
port=${DEMO_PORT:-0}

bash "$root/tools/setup.sh"
BUILD_DIR="$build" bash "$root/tools/build.sh"

# The client reads quorvel.ini beside its executable: run a copy in a folder of its own.
mkdir -p "$run"
cp -f "$build/bin/QuorvelClient" "$run/QuorvelClient"
[ -x "$build/bin/update" ] && cp -f "$build/bin/update" "$run/update"
"$build/bin/webchanneljs" "$run/qwebchannel.js"

log="$run/server.log"
python3 "$root/tools/demo/server.py" --port "$port" --webchannel-js "$run/qwebchannel.js" --verbose \
    >"$run/server.url" 2>"$log" &
server=$!
trap 'kill "$server" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
    [ -s "$run/server.url" ] && break
    kill -0 "$server" 2>/dev/null || { echo "the demo server did not start; see $log" >&2; exit 1; }
    sleep 0.1
done
url=$(head -n1 "$run/server.url")
echo "demo workbench: $url"

# Set start_url in the setting section, keeping every other option the file already holds.
python3 - "$run/quorvel.ini" "$url" <<'PY'
import os, re, sys
path, url = sys.argv[1], sys.argv[2]
text = open(path, encoding="utf-8", errors="replace").read() if os.path.exists(path) else ""
lines = text.splitlines()
out, in_setting, done = [], False, False
for line in lines:
    stripped = line.strip()
    if stripped.startswith("["):
        if in_setting and not done:
            out.append("start_url=" + url)
            done = True
        in_setting = stripped.lower() == "[setting]"
    elif in_setting and re.match(r"\s*start_url\s*=", line, re.I):
        if not done:
            out.append("start_url=" + url)
            done = True
        continue
    out.append(line)
if not done:
    if not in_setting:
        out.append("[setting]")
    out.append("start_url=" + url)
tmp = path + ".tmp"
with open(tmp, "w", encoding="utf-8") as f:
    f.write("\n".join(out) + "\n")
os.replace(tmp, path)
PY

[ "$(id -u)" = 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1

if [ -n "${DISPLAY:-}" ]; then
    "$run/QuorvelClient"
    exit 0
fi

shot="$run/screenshot.png"
rm -f "$shot"
export RUN_DIR="$run" SERVER_LOG="$log" SHOT="$shot"
xvfb-run -a -s "-screen 0 1280x800x24" bash "$root/tools/xsession.sh" bash -c '
    "$RUN_DIR/QuorvelClient" &
    client=$!
    # The start page has loaded once the server answered it; give the engine a moment to paint it.
    for _ in $(seq 1 300); do
        grep -q "\"GET / HTTP" "$SERVER_LOG" && break
        sleep 0.1
    done
    sleep 4
    import -window root "$SHOT"
    kill "$client" 2>/dev/null
    wait "$client" 2>/dev/null
    true'
if [ -s "$shot" ]; then
    echo "screenshot of the client on the demo workbench: $shot"
else
    echo "no screenshot was taken" >&2
    exit 1
fi
