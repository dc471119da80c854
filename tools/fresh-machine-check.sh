#!/usr/bin/env bash
# Proves the README's two commands on a fresh Debian 12: builds a clean root with
# debootstrap, copies this checkout in, and runs there exactly
#   tools/test-all.sh        (build and pass every test)
#   tools/run-app.sh         (build and start the app, under Xvfb, with a screenshot)
# Too slow for every CI run. Needs root. Usage: tools/fresh-machine-check.sh [WORKDIR]
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
work=${1:-/var/tmp/halvane-fresh}
root="$work/root"
out="$work/out"
mkdir -p "$work" "$out"

command -v debootstrap >/dev/null || { apt-get update -q && apt-get install -y -q debootstrap; }

if [ ! -f "$work/base.tar" ]; then
  rm -rf "$root"
  debootstrap --variant=minbase bookworm "$root" http://deb.debian.org/debian
  tar -C "$root" -cf "$work/base.tar" .
else
  rm -rf "$root"; mkdir -p "$root"; tar -C "$root" -xf "$work/base.tar"
fi

cleanup() {
  for m in dev/shm dev/pts dev sys proc; do umount -l "$root/$m" 2>/dev/null || true; done
}
trap cleanup EXIT
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount --rbind /dev "$root/dev"
cp /etc/resolv.conf "$root/etc/resolv.conf"
cat > "$root/etc/apt/sources.list" <<'LIST'
deb http://deb.debian.org/debian bookworm main
deb http://deb.debian.org/debian bookworm-updates main
deb http://deb.debian.org/debian-security bookworm-security main
LIST

# The checkout as a fresh clone (only what is committed).
rm -rf "$root/src"
git clone -q "$src" "$root/src"

chroot "$root" dpkg-query -W -f='${Package}\n' | sort > "$out/packages-before.txt"

# git is the one thing a user needs to have the checkout at all.
chroot "$root" /bin/bash -c 'apt-get update -q && apt-get install -y -q git ca-certificates' > "$out/git.log" 2>&1

echo "== tools/test-all.sh in the fresh root"
chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
  /bin/bash -c 'cd /src && tools/test-all.sh' 2>&1 | tee "$out/test-all.log" | tail -n 40

echo "== tools/run-app.sh in the fresh root, under Xvfb"
chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
  /bin/bash -c '
    set -e
    cd /src
    Xvfb :77 -screen 0 1280x1024x24 -nolisten tcp & xvfb=$!
    export DISPLAY=:77 NO_AT_BRIDGE=1 GSETTINGS_BACKEND=keyfile
    eval "$(dbus-launch --sh-syntax)"
    (tools/run-app.sh > /tmp/run-app.log 2>&1 &)
    for i in $(seq 1 600); do pgrep -x halvane >/dev/null && break; sleep 1; done
    sleep 8
    import -window root /tmp/run-app.png
    pkill -x halvane || true
    kill $xvfb || true
    kill "$DBUS_SESSION_BUS_PID" || true
    tail -n 5 /tmp/run-app.log' 2>&1 | tee "$out/run-app.log"
cp "$root/tmp/run-app.png" "$out/run-app.png" 2>/dev/null || true

chroot "$root" dpkg-query -W -f='${Package}\n' | sort > "$out/packages-after.txt"
comm -13 "$out/packages-before.txt" "$out/packages-after.txt" > "$out/packages-added.txt"
echo "== $(wc -l < "$out/packages-added.txt") packages added; list in $out/packages-added.txt; screenshot $out/run-app.png"
