#!/usr/bin/env bash
# Power-cut campaign on the simulated drive: CUTS random power cuts (default
# 200) during sustained writes (host writes on stream 0 with
# garbage-collection writes on streams 1 and 2 beside them), each followed by
# a start of the drive from its image (every fourth start is itself cut once,
# at a random moment). Two cut sequences around a checkpoint image come at
# fixed rounds of every run: a cut tearing the image written to a ring die's
# last slot, and a cut tearing an image followed by a cut of the next start
# after it padded the torn image. Every acknowledged write must read back
# bit-exact after the start, whether it was programmed or only in the card's
# buffer at the cut. Prints the figures (cuts, writes checked, losses, and
# those of the garbage-collection writes) at the end and fails when a start
# does not come back running, an acknowledged write is lost or an
# unacknowledged one is reported as written.
#
#   scripts/pf_campaign.sh [CUTS] [-s SEED] [-j RUNS] [--stack [--trims] [--stops[=PERCENT]]]
#
# --stack runs the campaign through the whole stack instead: the block FTL
# on the drive, host writes, overwrites and trims through the driver's bio
# entry with the metadata flusher, map-page flush and garbage collection
# behind them, a cut after each round of work and a start that must come up
# out of data-loss mode with every acknowledged write and trim holding
# (test PfRecoveryStack.CampaignOfCutsDuringWritesAndOverwrites); with
# --trims the work has trims as well (PfRecoveryStack.CampaignOfCutsWithTrims).
# With --stops, 30 per cent of the rounds (--stops=PERCENT: that share) stop
# the drive in order after their work, start it again, check every
# acknowledged write and trim and work on before the cut: the cut then meets
# a drive that started from an orderly stop (the figures count the stops).
#
# 1,000 whole-stack cuts in a Release tree, split over two runs side by side
# (about 20 minutes on a loaded machine):
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DQLM_TESTS=ON
#   QLM_TEST_BUILD=build-rel scripts/pf_campaign.sh 500 -j 2 --stack
#
# SEED (or QLM_PF_SEED; default: taken from the clock and printed) seeds the
# random choices; -j runs RUNS campaigns side by side with the seeds SEED,
# SEED+1, ..., each of CUTS cuts, and prints each one's figures and the sum
# of their cuts. Builds the test program first in the tree QLM_TEST_BUILD
# names (default: the sanitizer tree build-test; a Release tree runs 200 cuts
# in a few minutes). QLM_PF_CUT_EVERY_START=1 cuts every start after a cut
# once more (not every fourth); QLM_PF_KEEP=<dir> receives, per seed in
# <dir>/seed-<SEED>, the whole console of the last processes and a copy of
# the image when a start fails or comes up without its power-loss handling
# (with --stack: the console of the last round's work and cut, process.log,
# and of its start, start.log, when that start fails or loses a write).
set -euo pipefail
cd "$(dirname "$0")/.."
usage() { echo "usage: $0 [CUTS] [-s SEED] [-j RUNS] [--stack [--trims] [--stops[=PERCENT]]]" >&2; exit 2; }
number() { case "$1" in ''|*[!0-9]*) usage ;; esac; }
cuts=200
seed=${QLM_PF_SEED:-}
runs=1
stack=0
trims=0
stops=0
while [ $# -gt 0 ]; do
    case "$1" in
    -s|--seed) [ $# -ge 2 ] || usage; number "$2"; seed=$2; shift 2 ;;
    -j|--runs) [ $# -ge 2 ] || usage; number "$2"; runs=$2; shift 2 ;;
    --stack) stack=1; shift ;;
    --trims) trims=1; shift ;;
    --stops) stops=30; shift ;;
    --stops=*) stops=${1#--stops=}; number "$stops"; [ "$stops" -le 100 ] || usage; shift ;;
    *) number "$1"; cuts=$1; shift ;;
    esac
done
[ "$runs" -ge 1 ] || usage
[ "$stops" -eq 0 ] || [ "$stack" -eq 1 ] || usage
[ -n "$seed" ] || seed=$(( $(date +%s) % 1000000000 ))
build=${QLM_TEST_BUILD:-build-test}
if [ ! -d "$build" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQLM_SANITIZE=ON -DQLM_TESTS=ON
fi
if [ "$stack" -eq 1 ]; then
    target=platform_pf_recovery_stack_test
    filter=(--gtest_filter=PfRecoveryStack.CampaignOfCutsDuringWritesAndOverwrites)
    [ "$trims" -eq 0 ] || filter=(--gtest_filter=PfRecoveryStack.CampaignOfCutsWithTrims)
    figures="^whole-stack power-cut campaign: seed"
else
    target=platform_pf_campaign_test
    filter=()
    figures="^power-cut campaign: seed .*("
fi
cmake --build "$build" -j "${QLM_JOBS:-2}" --target "$target"
echo "power-cut campaign: $runs run(s) of $cuts cuts, seeds $seed..$((seed + runs - 1))"

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
pids=()
for ((i = 0; i < runs; i++)); do
    s=$((seed + i))
    keep=()
    if [ -n "${QLM_PF_KEEP:-}" ]; then
        mkdir -p "$QLM_PF_KEEP/seed-$s"
        keep=(QLM_PF_KEEP="$QLM_PF_KEEP/seed-$s")
    fi
    env "${keep[@]}" QLM_PF_SEED="$s" QLM_PF_CUTS="$cuts" QLM_PF_STACK_CUTS="$cuts" QLM_PF_STACK_STOPS="$stops" \
        "$build/tests/$target" \
        --gtest_brief=1 "${filter[@]}" >"$out/$s.log" 2>&1 &
    pids+=($!)
done
failed=0
for ((i = 0; i < runs; i++)); do
    s=$((seed + i))
    if wait "${pids[$i]}"; then
        grep -a "$figures" "$out/$s.log" || true
    else
        failed=$((failed + 1))
        echo "== seed $s FAILED; its last lines:"
        grep -av "^qlm\[" "$out/$s.log" | tail -n 60
    fi
done
echo "power-cut campaign: $((runs - failed)) of $runs run(s) passed, $((runs * cuts)) cuts asked"
[ "$failed" -eq 0 ]
