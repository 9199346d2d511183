#!/usr/bin/env bash
# Builds the stack and runs the driver stand-in against a simulated drive whose
# image lives in out/ (it survives between runs: the second run is a restart).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQLM_TESTS=OFF -DQLM_BENCH=OFF
cmake --build build-release -j "$(nproc)"
mkdir -p out
exec build-release/platform/qlmv_sim --image out/drive0.img --logdir out/logs "$@"
