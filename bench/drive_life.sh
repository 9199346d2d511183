#!/usr/bin/env bash
# Measures the driver program of a Release build: the time of the two
# bring-ups that scripts/run.sh shows (a blank drive formatted, brought up and
# closed; the same drive brought up from its checkpoint and closed), wall and
# CPU (user + system of both processes; on a shared, loaded machine the CPU
# time is the figure to compare), as the median and the best of several
# rounds with the machine's load average, and the CPU an open, idle drive
# uses over 10 s: before its block FTL starts (qlmv_sim --stay) and, with
# bench_idle built, with the block FTL and host I/O running as under an
# export (after a few host writes and reads).
#
#   bench/drive_life.sh [BUILD_DIR] [ROUNDS]     (default build-release, 5)
#
# Limits it checks: an idle drive uses at most 0.5 % of one core.
#
# Measured on a shared 8-core machine at a load average of about 12 (five
# rounds, twice): before the event waits (the tree the waits issue was filed
# against) median 1.32-1.50 s wall, 0.90-1.11 s CPU; before the pass sleeps
# ended at completions 1.59-1.60 s wall, 0.88-0.94 s CPU; with them 1.26-1.31 s
# wall (best 1.11 s), 0.71-0.78 s CPU. The readiness times qlmv_sim prints
# (best of four): format 0.43 s -> 0.30 s, second start 0.31 s -> 0.19 s.
# Then (the pass wait of a drive coming up or shutting down ends at 1 ms or
# a completion; the marker scan's gaps kept by the card, not spun), the
# builds run in turn on the same machine: at a load average of 11-12, median
# 1.18 and 1.40 s wall (CPU 0.82 and 1.00 s) before, 0.98 and 1.07 s (CPU
# 0.73 and 0.85 s) after; at a load average of about 5, 0.62 s -> 0.47 s
# (CPU 0.51 s -> 0.40 s). On a lightly loaded machine one run: format ready
# after 0.15 s, close 0.03 s, second start ready after 0.11 s, close 0.03 s
# (were about 0.30-0.38 s, 0.17 s, 0.19-0.23 s and 0.17 s).
# Then (the scheduler takes the card's posted completions itself before it
# sleeps in a bring-up or shutdown, a shutdown request ends the running
# drive's tick wait, the kernel log file is written in batches), both
# builds run in turn at a load average of 2-3, seven rounds: median 0.321 s
# wall (CPU 0.30 s) against 0.754 s (CPU 0.60 s) for the tree the waits
# issue was filed against, 43 %; idle open drive 0.12 % of one core.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-release}
rounds=${2:-5}
sim="$build/platform/qlmv_sim"
[[ -x $sim ]] || { echo "no $sim: build it first (cmake -DCMAKE_BUILD_TYPE=Release)" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

times=()
cpus=()
TIMEFORMAT='%R %U %S'
for ((r = 0; r < rounds; r++)); do
    rm -f "$work/drive.img"
    { time {
        "$sim" --image "$work/drive.img" --logdir "$work/logs" >"$work/first.txt" 2>&1
        "$sim" --image "$work/drive.img" --logdir "$work/logs" >"$work/second.txt" 2>&1
    }; } 2>"$work/time.txt"
    read -r wall user sys <"$work/time.txt"
    times+=("$wall")
    cpus+=("$(echo "$user + $sys" | bc)")
done
median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }
best() { printf '%s\n' "$@" | sort -n | head -1; }
echo "two bring-ups (first start with format, second start), median of $rounds:" \
    "wall $(median "${times[@]}") s, CPU $(median "${cpus[@]}") s; best: wall $(best "${times[@]}") s," \
    "CPU $(best "${cpus[@]}") s  (wall: ${times[*]}; CPU: ${cpus[*]}; load average $(cut -d' ' -f1-3 /proc/loadavg))"

if "$sim" --help | grep -- --stay >/dev/null; then
    out=$("$sim" --image "$work/drive.img" --logdir "$work/logs" --stay 10)
    line=$(grep "idle for" <<<"$out")
    echo "idle open drive: ${line#*: }"
    pct=$(sed -n 's/.*(\([0-9.]*\) % of one core).*/\1/p' <<<"$line")
    if (($(echo "$pct > 0.5" | bc))); then
        echo "FAIL: an idle drive uses more than 0.5 % of one core" >&2
        exit 1
    fi
fi

idle_bench="$build/bench/bench_idle"
if [[ -x $idle_bench ]]; then
    line=$("$idle_bench" 2>/dev/null | grep "idle open drive over")
    echo "${line:-bench_idle: no figure}"
    pct=$(sed -n 's/.*: \([0-9.]*\) % of one core.*/\1/p' <<<"$line")
    if [[ -n $pct ]] && (($(echo "$pct > 0.5" | bc))); then
        echo "FAIL: an idle drive with host I/O running uses more than 0.5 % of one core" >&2
        exit 1
    fi
fi
