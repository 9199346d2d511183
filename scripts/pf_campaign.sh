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
#   scripts/pf_campaign.sh [CUTS] [-s SEED] [-j RUNS] [--stack [--trims | --space | --inflight] [--stops[=PERCENT]]]
#
# --stack runs the campaign through the whole stack instead: the block FTL
# on the drive, host writes, overwrites and trims through the driver's bio
# entry with the metadata flusher, map-page flush and garbage collection
# behind them, a cut after each round of work and a start that must come up
# out of data-loss mode with every acknowledged write and trim holding
# (test PfRecoveryStack.CampaignOfCutsDuringWritesAndOverwrites); with
# --trims the work has trims as well (PfRecoveryStack.CampaignOfCutsWithTrims).
# With --space each round overwrites a small part of the export (64 KiB
# writes, small trims beside them, QLM_PF_SPACE_WRITES writes a round,
# default 3000) with GC running, and the cut comes 0-20 ms after the last
# acknowledgement
# (PfRecoveryStack.CampaignOfCutsWithOverwritesKeepsTakingWrites): every
# write must be taken, and the free superblocks after each start are
# printed; a run whose last start has more than 4 superblocks fewer free
# than its first (for the same live data) fails. With --inflight four lanes
# write and trim their own groups of the same map pages, one bio each at a
# time, beside cold data written once, and the cut comes while every lane
# has a bio in flight
# (PfSubmitCut.TrimsAndWritesInFlightOnTheSameMapPagesHoldAcrossCuts, GC
# running with the streams moving on every 8 MiB and the export keeping all
# but 16 superblocks, the wear leveller moving data on an unevenly worn
# card, a reader checking every block it reads during the rounds against
# what was acknowledged or begun): every acknowledged write and trim must
# hold, every read return it and every start come up; the figures count the
# acknowledged writes and trims checked, the writes lost, stale or
# unreadable, the trims undone, the blocks read during the rounds and those
# read wrong, the starts that failed, the GC victims, the wear leveller's
# moves, the tables saved before a trim could be answered and the free
# superblocks after the first and the last start, and a run whose last start
# has more than 4 fewer free than its first fails, as with --space.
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
# and of its start, start.log, when that start fails or loses a write; with
# --inflight also the image as that cut left it, drive.img, and what its
# start had to find, expect.txt, from which
# PfSubmitCut.AKeptInFlightCutStartsWithWhatWasAcknowledged starts it again
# (the script prints the command); without QLM_PF_KEEP these go with the
# failed run's console and images).
# QLM_PF_CARD=<card> runs --inflight on that card (default t0-small).
# A failed run's console goes to the terminal (its last lines) and is kept
# with the run's drive images in a directory the script names, with the
# command that repeats it; a stopped script stops its runs and leaves them
# no images.
set -euo pipefail
cd "$(dirname "$0")/.."
usage() { echo "usage: $0 [CUTS] [-s SEED] [-j RUNS] [--stack [--trims | --space | --inflight] [--stops[=PERCENT]]]" >&2; exit 2; }
number() { case "$1" in ''|*[!0-9]*) usage ;; esac; }
cuts=200
seed=${QLM_PF_SEED:-}
runs=1
stack=0
trims=0
space=0
inflight=0
stops=0
while [ $# -gt 0 ]; do
    case "$1" in
    -s|--seed) [ $# -ge 2 ] || usage; number "$2"; seed=$2; shift 2 ;;
    -j|--runs) [ $# -ge 2 ] || usage; number "$2"; runs=$2; shift 2 ;;
    --stack) stack=1; shift ;;
    --trims) trims=1; shift ;;
    --space) space=1; shift ;;
    --inflight) inflight=1; shift ;;
    --stops) stops=30; shift ;;
    --stops=*) stops=${1#--stops=}; number "$stops"; [ "$stops" -le 100 ] || usage; shift ;;
    *) number "$1"; cuts=$1; shift ;;
    esac
done
[ "$runs" -ge 1 ] || usage
[ $((trims + space + inflight)) -le 1 ] || usage
[ "$stack" -eq 1 ] || [ "$trims$space$inflight" = 000 ] || usage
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
    if [ "$space" -eq 1 ]; then
        filter=(--gtest_filter=PfRecoveryStack.CampaignOfCutsWithOverwritesKeepsTakingWrites)
        figures="^overwrite power-cut campaign: seed"
    fi
    if [ "$inflight" -eq 1 ]; then
        target=platform_pf_submit_cut_test
        filter=(--gtest_filter=PfSubmitCut.TrimsAndWritesInFlightOnTheSameMapPagesHoldAcrossCuts)
        figures="^in-flight power-cut campaign:"
    fi
else
    target=platform_pf_campaign_test
    filter=()
    figures="^power-cut campaign: seed .*("
fi
cmake --build "$build" -j "${QLM_JOBS:-2}" --target "$target"
echo "power-cut campaign: $runs run(s) of $cuts cuts, seeds $seed..$((seed + runs - 1))"

out=$(mktemp -d)
pids=()
# Stopped (or ended by an error of its own) the script stops the runs it
# started, by their ids, before it removes their logs and images.
stop_runs() {
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$out"
}
trap stop_runs EXIT
trap 'exit 130' INT TERM
for ((i = 0; i < runs; i++)); do
    s=$((seed + i))
    keep=()
    # Each run's drive images go to its own directory (TMPDIR), kept when
    # the run fails.
    mkdir -p "$out/$s.tmp"
    if [ -n "${QLM_PF_KEEP:-}" ]; then
        mkdir -p "$QLM_PF_KEEP/seed-$s"
        keep=(QLM_PF_KEEP="$QLM_PF_KEEP/seed-$s")
    elif [ "$inflight" -eq 1 ]; then
        # The in-flight test's image goes with the test when it ends: a run
        # keeps its last cut's image and the failed round's logs there.
        mkdir -p "$out/$s.tmp/keep"
        keep=(QLM_PF_KEEP="$out/$s.tmp/keep")
    fi
    env "${keep[@]}" TMPDIR="$out/$s.tmp" QLM_PF_SEED="$s" QLM_PF_CUTS="$cuts" QLM_PF_STACK_CUTS="$cuts" QLM_PF_INFLIGHT_CUTS="$cuts" \
        QLM_PF_SPACE_WRITES="${QLM_PF_SPACE_WRITES:-3000}" QLM_PF_STACK_STOPS="$stops" \
        "$build/tests/$target" --gtest_brief=1 "${filter[@]}" >"$out/$s.log" 2>&1 &
    pids+=($!)
done
failed=0
kept=""
for ((i = 0; i < runs; i++)); do
    s=$((seed + i))
    ok=1
    wait "${pids[$i]}" || ok=0
    # The figures go to the terminal however the run ended (a run that
    # died before them leaves none).
    grep -a "$figures" "$out/$s.log" || true
    if [ "$ok" -eq 1 ]; then
        if [ $((space + inflight)) -eq 1 ]; then
            # The free superblocks of the first and the last start.
            line=$(grep -a "$figures" "$out/$s.log" | tail -n 1 || true)
            first=$(sed -n 's/.*at the first start \([0-9]*\),.*/\1/p' <<<"$line")
            last=$(sed -n 's/.*, at the last \([0-9]*\),.*/\1/p' <<<"$line")
            if [ -z "$first" ] || [ -z "$last" ]; then
                echo "== seed $s: no figures"
                ok=0
            elif [ "$last" -lt $((first - 4)) ]; then
                echo "== seed $s: free space fell from $first to $last superblocks over the run"
                ok=0
            fi
        fi
    fi
    if [ "$ok" -eq 0 ]; then
        failed=$((failed + 1))
        echo "== seed $s FAILED; its last lines:"
        { grep -av -e "^qlm\[" -e "$figures" "$out/$s.log" || true; } | tail -n 60
        [ -n "$kept" ] || kept=$(mktemp -d "${TMPDIR:-/tmp}/pf_campaign.XXXXXX")
        mv "$out/$s.log" "$out/$s.tmp" "$kept/" 2>/dev/null || true
        args=("$cuts" -s "$s")
        [ "$stack" -eq 0 ] || args+=(--stack)
        [ "$trims" -eq 0 ] || args+=(--trims)
        [ "$space" -eq 0 ] || args+=(--space)
        [ "$inflight" -eq 0 ] || args+=(--inflight)
        [ "$stops" -eq 0 ] || args+=(--stops="$stops")
        echo "== seed $s: console and images kept in $kept; repeat with: ${QLM_PF_CARD:+QLM_PF_CARD=$QLM_PF_CARD }QLM_TEST_BUILD=$build $0 ${args[*]}"
        if [ "$inflight" -eq 1 ]; then
            round=$kept/$s.tmp/keep
            [ -z "${QLM_PF_KEEP:-}" ] || round=$QLM_PF_KEEP/seed-$s
            if [ -f "$round/expect.txt" ]; then
                echo "== seed $s: the failed round's start again, from the image its cut left: ${QLM_PF_CARD:+QLM_PF_CARD=$QLM_PF_CARD }QLM_PF_INFLIGHT_AGAIN=$round $build/tests/$target --gtest_filter=PfSubmitCut.AKeptInFlightCutStartsWithWhatWasAcknowledged"
            fi
        fi
    fi
    rm -rf "$out/$s.tmp"
done
echo "power-cut campaign: $((runs - failed)) of $runs run(s) passed, $((runs * cuts)) cuts asked"
[ "$failed" -eq 0 ]
