#!/usr/bin/env bash
# Runs one test in a fresh temporary HOME with its XDG folders under it, and removes it afterwards.
set -u
home=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-test-XXXXXX")
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/.config" "$home/.cache" "$home/.local/share" "$home/Desktop" "$home/run"
chmod 700 "$home/run"
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" \
       XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$home/run" XDG_DESKTOP_DIR="$home/Desktop"
if [ "$(id -u)" = 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
export QTWEBENGINE_CHROMIUM_FLAGS="${QTWEBENGINE_CHROMIUM_FLAGS:---disable-gpu --disable-background-networking --disable-component-update}"
"$@"
