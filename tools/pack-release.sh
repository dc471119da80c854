#!/usr/bin/env bash
# Packs a build tree as an update package and signs it for one release.
#
# Usage: tools/pack-release.sh BUILD_DIR SECRET_KEY OUT_DIR [PLATFORM]
#
# Installs BUILD_DIR into a scratch tree, writes OUT_DIR/halvane-VERSION-PLATFORM.tar
# (ustar) and its .minisig, and prints the base64 of the .minisig: the manifest's
# `signature`. VERSION is the one the build compiled in; PLATFORM defaults to
# this machine's (linux-x86_64, linux-aarch64, …). The trusted comment is
# "product:halvane version:VERSION platform:PLATFORM" (docs/updates.md).
set -euo pipefail
if [ $# -lt 3 ] || [ $# -gt 4 ]; then
  sed -n '4,10p' "$0" >&2
  exit 2
fi
build=$1 key=$2 out=$3

version_file="$build/halvane-version.txt"
[ -f "$version_file" ] || { echo "no $version_file: configure $build first" >&2; exit 1; }
version=$(cat "$version_file")

if [ $# -eq 4 ]; then
  platform=$4
else
  case "$(uname -m)" in
    x86_64) platform=linux-x86_64 ;;
    aarch64) platform=linux-aarch64 ;;
    i?86) platform=linux-i686 ;;
    armv7*) platform=linux-armv7 ;;
    *) echo "unknown machine $(uname -m): name the platform" >&2; exit 1 ;;
  esac
fi
case "$platform" in
  *[!A-Za-z0-9_.-]* | "") echo "not a platform name: $platform" >&2; exit 1 ;;
esac

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
tree="$scratch/prefix/lib/halvane"  # the app's own tree, which an update replaces
[ -x "$tree/bin/halvane" ] && [ ! -L "$tree/bin/halvane" ] ||
  { echo "$build installs no lib/halvane/bin/halvane" >&2; exit 1; }

mkdir -p "$out"
package="$out/halvane-$version-$platform.tar"
tar --format=ustar --sort=name --owner=0 --group=0 --numeric-owner -C "$tree" -cf "$package" .
minisign -S -s "$key" -m "$package" -x "$package.minisig" \
  -t "product:halvane version:$version platform:$platform" >/dev/null
base64 -w0 "$package.minisig"
echo
