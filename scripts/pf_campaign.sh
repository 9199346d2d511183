#!/usr/bin/env bash
# Power-cut campaign on the simulated drive: CUTS random power cuts (default
# 200) during sustained writes (host writes on stream 0 with
# garbage-collection writes on streams 1 and 2 beside them), each followed by
# a start of the drive from its image (every fourth start is itself cut once,
# at a random moment). Every acknowledged write must read back bit-exact after
# the start, whether it was programmed or only in the card's buffer at the
# cut. Prints the figures (cuts, writes checked, losses, and those of the
# garbage-collection writes) at the end and fails when a start does not come
# back running, an acknowledged write is lost or an unacknowledged one is
# reported as written. Builds the test program first in
# the tree QLM_TEST_BUILD names (default: the sanitizer tree build-test; a
# Release tree runs 200 cuts in a few minutes). QLM_PF_CUT_EVERY_START=1 cuts
# every start after a cut once more (not every fourth); QLM_PF_KEEP=<dir>
# receives the whole console of the last processes and a copy of the image
# when a start fails or comes up without its power-loss handling.
set -euo pipefail
cd "$(dirname "$0")/.."
cuts=${1:-200}
case "$cuts" in ''|*[!0-9]*) echo "usage: $0 [CUTS]" >&2; exit 2 ;; esac
build=${QLM_TEST_BUILD:-build-test}
if [ ! -d "$build" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQLM_SANITIZE=ON -DQLM_TESTS=ON
fi
cmake --build "$build" -j "${QLM_JOBS:-2}" --target platform_pf_campaign_test
QLM_PF_CUTS="$cuts" "$build/tests/platform_pf_campaign_test" --gtest_brief=1
