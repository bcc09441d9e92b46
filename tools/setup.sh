#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing the system needs.
set -euo pipefail
packages=(
    cmake g++ clang libclang-rt-14-dev make pkg-config git python3 curl
    qtbase5-dev qtwebengine5-dev libqt5webchannel5-dev qttools5-dev-tools qttranslations5-l10n
    liblog4cplus-dev libjsoncpp-dev zlib1g-dev libelf-dev libssl-dev openssl libunwind-dev libxcb1-dev
    xvfb xauth openbox trayer xdotool x11-utils xdg-utils imagemagick fonts-wqy-microhei gdb
)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo_cmd=()
    [ "$(id -u)" = 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
