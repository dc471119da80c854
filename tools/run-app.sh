#!/usr/bin/env bash
# Builds Halvane from this checkout, installs it into ./out and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
(cd ui && npm ci --no-fund --no-audit && npm run build)
cmake -S . -B build-app -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVANE_TESTS=OFF -DHALVANE_BENCH=OFF
cmake --build build-app -j "$(nproc)"
cmake --install build-app --prefix "$(pwd)/out"
exec ./out/bin/halvane
