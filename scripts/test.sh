#!/usr/bin/env bash
# Builds everything once with AddressSanitizer and UndefinedBehaviorSanitizer
# (tests and benchmarks) and runs the whole test suite, then runs each fuzz
# target of the loaders of stored state briefly on its corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
build=${QLM_TEST_BUILD:-build-test}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQLM_SANITIZE=ON -DQLM_TESTS=ON -DQLM_BENCH=ON
cmake --build "$build" -j "$(nproc)"
(cd "$build" && ctest --output-on-failure -j "$(nproc)")
fuzz/run.sh "${QLM_FUZZ_SECONDS:-20}"
