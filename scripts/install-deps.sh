#!/usr/bin/env bash
# Installs the Debian 12 packages the Bridge builds and tests with. Safe to run again.
set -euo pipefail
packages=(
  build-essential cmake ninja-build ccache pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libqrencode-dev libpng-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  curl openssl iproute2 util-linux
  tinyproxy  # a real HTTP proxy for the client's CONNECT tunnel tests
  clang-19 libfuzzer-19-dev libclang-rt-19-dev
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64  # the Windows build
  libz-mingw-w64-dev googletest dpkg-dev  # its libraries (scripts/build-windows-deps.sh)
  wine64 xvfb  # its tests under Wine, with a display for its windows
  libsystemd-dev dbus-daemon  # the tray on Linux desktops (sd-bus) and its tests' private bus
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
