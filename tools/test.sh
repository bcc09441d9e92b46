#!/usr/bin/env bash
# Installs, builds and runs every test under Xvfb, then runs each fuzz target for a short fixed time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
bash "$root/tools/setup.sh"
bash "$root/tools/build.sh"
cd "$build"
xvfb-run -a -s "-screen 0 1280x800x24" bash "$root/tools/xsession.sh" \
    ctest --output-on-failure -j"${TEST_JOBS:-2}" --timeout 600
bash "$root/tools/fuzz.sh"
