#!/usr/bin/env bash
# Installs every system package Halvane needs to build, run and test on Debian 12.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

packages=(
  # native build
  build-essential cmake ninja-build pkg-config git ca-certificates
  libboost1.81-dev nlohmann-json3-dev libgtest-dev libgmock-dev
  libssl-dev libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-glib-dev
  libbrotli-dev libsodium-dev
  # sanitizers and fuzzing
  clang libclang-rt-14-dev
  # front end (npm is added below only where the node package lacks it)
  nodejs
  # tests: real tools, a real display, a private bus, a real browser
  minisign curl openssl xvfb xauth dbus dbus-daemon dbus-x11 libglib2.0-bin
  gsettings-desktop-schemas python3 python3-gi gir1.2-glib-2.0 chromium
  webkit2gtk-driver x11-utils xdotool imagemagick procps iproute2
  # shell tests: a second GTK window (another application taking the focus)
  gir1.2-gtk-3.0
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Debian 12 ships Node 18; the front-end toolchain needs Node 20 or newer.
node_major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
if [ "$node_major" -lt 20 ]; then
  echo "installing Node 20 from the npm registry"
  $SUDO npm install -g --no-fund --no-audit node@20
  hash -r
fi
