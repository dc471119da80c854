#!/usr/bin/env bash
# The update flow end to end in the real app (tests/e2e/updater_test.py).
# The endpoint and key are compiled in, so this builds the app once more with a
# key pair and CA made for this run (build-update-e2e/), and runs the test in a
# private network namespace where https://127.0.0.1:9/updates/latest.json is a
# local server. Too slow for every CI run. Usage: tools/update-e2e.sh
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d /tmp/halvane-update-e2e-XXXXXX)
trap 'rm -rf "$work"' EXIT
fx="$work/fixture"
mkdir -p "$fx"

ec_key() { echo "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout $1"; }
openssl req -x509 -new $(ec_key "$fx/ca.key") -out "$fx/ca.pem" -days 2 -subj /CN=halvane-e2e-ca \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > "$fx/server.ext"
openssl req -new $(ec_key "$fx/server.key") -out "$fx/server.csr" -subj /CN=127.0.0.1 2>/dev/null
openssl x509 -req -in "$fx/server.csr" -CA "$fx/ca.pem" -CAkey "$fx/ca.key" -CAcreateserial -days 2 \
  -out "$fx/server.pem" -extfile "$fx/server.ext" 2>/dev/null
minisign -G -W -p "$fx/k.pub" -s "$fx/k.key" >/dev/null

[ -f ui/dist/index.html ] || (cd ui && npm ci --no-fund --no-audit && npm run build)
cmake -S . -B build-update-e2e -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVANE_TESTS=OFF \
  -DHALVANE_BENCH=OFF -DHALVANE_UPDATE_ENDPOINT=https://127.0.0.1:9/updates/latest.json \
  -DHALVANE_UPDATE_PUBKEY="$(base64 -w0 "$fx/k.pub")" -DHALVANE_UPDATE_CA="$fx/ca.pem" >/dev/null
cmake --build build-update-e2e -j "${HALVANE_JOBS:-6}" --target halvane
cmake --install build-update-e2e --prefix "$work/opt/halvane" >/dev/null

netns=(unshare -n)
[ "$(id -u)" -eq 0 ] || netns=(unshare -rn)
HALVANE_APP="$work/opt/halvane/bin/halvane" HALVANE_UPDATE_FIXTURE="$fx" \
  "${netns[@]}" sh -c 'ip link set lo up && exec python3 tests/e2e/updater_test.py'
