#!/usr/bin/env bash
# Builds the stack and runs the driver stand-in twice against one simulated
# drive whose image lives in out/: the first run creates a blank drive,
# formats it, brings it up, writes host blocks and reads them back, and closes
# it in order; the second run brings the same drive up again from the
# checkpoint written at that close, reads every block back, and closes it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQLM_TESTS=OFF -DQLM_BENCH=OFF
cmake --build build-release -j "$(nproc)"
mkdir -p out
rm -f out/drive0.img out/drive0.img.entries
echo "=== first start: a new drive; 2,048 blocks written and read back"
build-release/platform/qlmv_sim --image out/drive0.img --logdir out/logs --demo-write 2048 "$@"
echo "=== second start: the same drive, after an orderly close; the blocks read back"
build-release/platform/qlmv_sim --image out/drive0.img --logdir out/logs --demo-check "$@"
