#!/usr/bin/env bash
# Damage campaign on the simulated drive: ROUNDS rounds (default 100), each
# a used drive written and stopped in order, eight random ranges of what its
# image holds (4 to 64 KiB each, anywhere among the programmed pages: system
# band, user blocks, the master table's and the checkpoints' areas)
# overwritten with random bytes, and a start over it (and one more after a
# refusal, as a user runs the command again). The drive refuses, or
# comes up running or in data-loss mode; every LBA then reads back its data
# or fails with an I/O error. One line per round gives its outcome and its
# counts; the campaign fails when any LBA reads back other data without an
# error (test DamageCampaign.SeededRoundsNeverReadBackOtherData).
#
#   scripts/damage_campaign.sh [ROUNDS] [-s SEED] [-j RUNS]
#
# SEED (or QLM_DAMAGE_SEED; default: taken from the clock and printed) is
# the first round's seed, each round the next; -j runs RUNS campaigns side by
# side, of ROUNDS rounds each, from SEED, SEED+ROUNDS, ... Builds the test
# program first in the tree QLM_TEST_BUILD names (default: the sanitizer
# tree build-test; a round takes about a second in a plain tree).
# QLM_DAMAGE_PIECES (ranges a round, default 8) and QLM_DAMAGE_LBAS (LBAs
# written, default 2048; more LBAs put more map pages under the damage) pass
# through to the test.
set -euo pipefail
cd "$(dirname "$0")/.."
usage() { echo "usage: $0 [ROUNDS] [-s SEED] [-j RUNS]" >&2; exit 2; }
number() { case "$1" in ''|*[!0-9]*) usage ;; esac; }
rounds=100
seed=${QLM_DAMAGE_SEED:-}
runs=1
while [ $# -gt 0 ]; do
    case "$1" in
    -s|--seed) [ $# -ge 2 ] || usage; number "$2"; seed=$2; shift 2 ;;
    -j|--runs) [ $# -ge 2 ] || usage; number "$2"; runs=$2; shift 2 ;;
    *) number "$1"; rounds=$1; shift ;;
    esac
done
[ "$runs" -ge 1 ] && [ "$rounds" -ge 1 ] || usage
[ -n "$seed" ] || seed=$(( $(date +%s) % 1000000000 ))
build=${QLM_TEST_BUILD:-build-test}
if [ ! -d "$build" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQLM_SANITIZE=ON -DQLM_TESTS=ON
fi
target=blk_ftl_damaged_image_test
cmake --build "$build" -j "${QLM_JOBS:-2}" --target "$target"
echo "damage campaign: $runs run(s) of $rounds rounds, seeds $seed..$((seed + runs * rounds - 1))"

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
pids=()
for ((i = 0; i < runs; i++)); do
    s=$((seed + i * rounds))
    QLM_DAMAGE_SEED="$s" QLM_DAMAGE_ROUNDS="$rounds" "$build/tests/$target" --gtest_brief=1 \
        --gtest_filter=DamageCampaign.SeededRoundsNeverReadBackOtherData >"$out/$s.log" 2>&1 &
    pids+=($!)
done
failed=0
for ((i = 0; i < runs; i++)); do
    s=$((seed + i * rounds))
    wait "${pids[$i]}" || failed=$((failed + 1))
    grep -a "^damage round \|^damage campaign: " "$out/$s.log" || true
    if grep -aq "FAILED" "$out/$s.log"; then
        echo "== run from seed $s FAILED; its last lines:"
        grep -av "^qlm\[" "$out/$s.log" | tail -n 40
    fi
done
echo "damage campaign: $((runs - failed)) of $runs run(s) passed, $((runs * rounds)) rounds"
[ "$failed" -eq 0 ]
