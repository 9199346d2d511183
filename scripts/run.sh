#!/usr/bin/env bash
# Builds the stack and runs the driver stand-in twice against one simulated
# drive whose image lives in out/: the first run creates a blank drive,
# formats it, brings it up and closes it in order; the second run brings the
# same drive up again from the checkpoint written at that close, and closes it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQLM_TESTS=OFF -DQLM_BENCH=OFF
cmake --build build-release -j "$(nproc)"
mkdir -p out
rm -f out/drive0.img
echo "=== first start: a new drive"
build-release/platform/qlmv_sim --image out/drive0.img --logdir out/logs "$@"
echo "=== second start: the same drive, after an orderly close"
build-release/platform/qlmv_sim --image out/drive0.img --logdir out/logs "$@"
