#!/usr/bin/env bash
# Installs, builds, runs each fuzz target for a short fixed time, then runs every test under Xvfb.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
bash "$root/tools/setup.sh"
bash "$root/tools/build.sh"
bash "$root/tools/fuzz.sh"
cd "$build"
# One test at a time by default: the desktop tests share one display, and a window that another test opens or
# closes moves the focus, which activates a client and hides its popup as it should.
xvfb-run -a -s "-screen 0 1280x800x24" bash "$root/tools/xsession.sh" \
    ctest --output-on-failure -j"${TEST_JOBS:-1}" --timeout 600
