#!/usr/bin/env bash
# Builds Halvane from this checkout, installs it into ./out and starts it.
# On a machine shared with others, HALVANE_JOBS=N caps the build's parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "== system packages"
bash tools/install-deps.sh
echo "== front end: install and build"
(cd ui && npm ci --no-fund --no-audit && npm run build)
echo "== native: build (Release)"
cmake -S . -B build-app -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVANE_TESTS=OFF -DHALVANE_BENCH=OFF
cmake --build build-app -j "${HALVANE_JOBS:-$(nproc)}"
echo "== install into $(pwd)/out, then start out/bin/halvane"
cmake --install build-app --prefix "$(pwd)/out"
exec ./out/bin/halvane
