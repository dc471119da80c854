#!/usr/bin/env bash
# Installs every system package Halvane needs to build, run and test on
# Debian 12 (bookworm) or 13 (trixie).
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# The packages whose names carry a version: the release's own Boost and Clang,
# for the release this machine's apt sources name.
. "$(dirname "$0")/debian-root.sh"
release=$(debian_root_host_suite)
case "$release" in
  bookworm) boost=libboost1.81-dev clang_rt=libclang-rt-14-dev ;;
  trixie) boost=libboost1.83-dev clang_rt=libclang-rt-19-dev ;;
  *)
    echo "Halvane builds on Debian 12 (bookworm) or 13 (trixie); this is $(. /etc/os-release && echo "${PRETTY_NAME:-unknown}")" >&2
    exit 1
    ;;
esac

packages=(
  # native build
  build-essential cmake ninja-build pkg-config git ca-certificates
  "$boost" nlohmann-json3-dev libgtest-dev libgmock-dev
  libssl-dev libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-glib-dev
  libbrotli-dev libsodium-dev
  # the per-app launcher's userspace TCP/IP stack
  liblwip-dev
  # sanitizers and fuzzing
  clang "$clang_rt"
  # front end (npm is added below only where the node package lacks it)
  nodejs
  # tests: real tools, a real display, a private bus, a real browser
  minisign curl openssl xvfb xauth dbus dbus-daemon dbus-x11 libglib2.0-bin
  gsettings-desktop-schemas python3 python3-gi gir1.2-glib-2.0 chromium
  webkit2gtk-driver x11-utils xdotool imagemagick procps iproute2 desktop-file-utils
  # fonts that cover every language of the page (Persian, Simplified Chinese), as the package depends on
  fonts-noto-core fonts-noto-cjk
  # shell tests: a second GTK window (another application taking the focus)
  gir1.2-gtk-3.0
  # desktop proxy tests: GIO's GNOME proxy resolver, KDE's own config tools
  glib-networking libkf5config-bin
  # the Debian package: its library dependencies (dpkg-shlibdeps, and file, which CPack's DEB
  # generator runs), its software-centre entry, its lint, a clean root to install it in
  dpkg-dev file appstream lintian debootstrap
  # benchmarks: call graphs and system call counts (bench/harness.sh --perf, --strace)
  linux-perf strace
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

# Debian 12 ships Node 18, Debian 13 Node 20; the front end wants the current LTS from the npm
# registry. A distribution package owns /usr/bin/node, so it goes under
# /usr/local, which comes first in PATH; npm follows, as Debian's npm predates it.
node_lts=24
major() { local v; v=$("$1" -v 2>/dev/null) || v=0; v=${v#v}; echo "${v%%.*}"; }
if [ "$(major node)" -lt "$node_lts" ]; then
  echo "installing Node $node_lts from the npm registry into /usr/local"
  $SUDO npm install -g --prefix /usr/local --no-fund --no-audit --loglevel=error "node@$node_lts"
  hash -r
fi
if [ "$(major npm)" -lt 11 ]; then
  echo "installing npm 11 from the npm registry into /usr/local"
  $SUDO /usr/local/bin/node "$(command -v npm)" install -g --prefix /usr/local --no-fund --no-audit \
    --loglevel=error npm@11
  hash -r
fi
# Installed by Debian's npm, npm keeps Debian's built-in settings, one of which
# (globalignorefile) npm 11 no longer knows and warns about on every run.
builtin_npmrc=/usr/local/lib/node_modules/npm/npmrc
if [ -f "$builtin_npmrc" ] && grep -q '^globalignorefile=' "$builtin_npmrc"; then
  $SUDO sed -i '/^globalignorefile=/d' "$builtin_npmrc"
fi
if [ "$(major node)" -lt "$node_lts" ]; then
  echo "Node $node_lts is in /usr/local/bin, but node is $(command -v node) ($(node -v)):" \
    "put /usr/local/bin before /usr/bin in PATH" >&2
  exit 1
fi
