#!/usr/bin/env bash
# A kill -9 campaign through the export: qlmv_sim exports a drive image
# through FUSE, a loop device (direct I/O) sits on the exported file, and an
# independent writer (tests/platform/export_kill_writer.cpp) writes,
# overwrites and trims through it with requests in flight while qlmv_sim is
# killed with SIGKILL 0.2 to KILL_MAX_S s (default 6) into the writes. Each
# round: start on the same image (every start must come up, and each after a
# kill must find the power cut and not go to data-loss mode), every block
# read and classified against the writer's log, then the next writes and the
# next kill. The last round's cut is checked by one more start, and the drive
# is stopped in order.
#
#   export_kill_campaign.sh ROUNDS [-s SEED] [--sim QLMV_SIM] [--writer WRITER]
#                           [--build DIR] [CARD=NAME] [SIZE_MIB=N] [KEEP_FREE=N]
#                           [KILL_MAX_S=N] [TRIM_PCT=P] [ORDERLY_EVERY=K] [KEEP_DIR=DIR]
#
# qlmv_sim and export_kill_writer are taken as given, or from DIR (default
# build-rel, then build-asan, beside this script's directory); nothing is
# built. CARD (default t0-small), SIZE_MIB (the export, default 256),
# KEEP_FREE (--keep-free, default 57), TRIM_PCT (the share of the writer's
# requests that are trims, default 10), ORDERLY_EVERY (every K-th round's
# check is followed by an orderly stop and start before its writes; default 0,
# never) and the others may also come from the
# environment. A failed round keeps the image and the logs in KEEP_DIR
# (default /tmp/qlm_killcamp_kept_*) and says how to look again. The
# campaign's figures come at the end. Skips (77) where root, /dev/fuse, loop
# devices or fusermount3 are missing.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")

usage() {
  echo "usage: $0 ROUNDS [-s SEED] [--sim QLMV_SIM] [--writer WRITER] [--build DIR] [CARD=NAME] [SIZE_MIB=N]" \
       "[KEEP_FREE=N] [KILL_MAX_S=N] [TRIM_PCT=P] [ORDERLY_EVERY=K] [KEEP_DIR=DIR]" >&2
  exit 2
}
is_num() { case $1 in '' | *[!0-9]*) return 1 ;; *) return 0 ;; esac; }

[ $# -ge 1 ] || usage
rounds=$1
shift
is_num "$rounds" && [ "$rounds" -ge 1 ] || usage
seed=1
sim=""
writer=""
build=""
card=${CARD:-t0-small}
size_mib=${SIZE_MIB:-256}
keep_free=${KEEP_FREE:-57}
kill_max_s=${KILL_MAX_S:-6}
trim_pct=${TRIM_PCT:-10}
orderly_every=${ORDERLY_EVERY:-0}
keep_dir=${KEEP_DIR:-}
while [ $# -gt 0 ]; do
  case $1 in
    -s) [ $# -ge 2 ] || usage; seed=$2; shift 2 ;;
    --sim) [ $# -ge 2 ] || usage; sim=$2; shift 2 ;;
    --writer) [ $# -ge 2 ] || usage; writer=$2; shift 2 ;;
    --build) [ $# -ge 2 ] || usage; build=$2; shift 2 ;;
    CARD=*) card=${1#CARD=}; shift ;;
    SIZE_MIB=*) size_mib=${1#SIZE_MIB=}; shift ;;
    KEEP_FREE=*) keep_free=${1#KEEP_FREE=}; shift ;;
    KILL_MAX_S=*) kill_max_s=${1#KILL_MAX_S=}; shift ;;
    TRIM_PCT=*) trim_pct=${1#TRIM_PCT=}; shift ;;
    ORDERLY_EVERY=*) orderly_every=${1#ORDERLY_EVERY=}; shift ;;
    KEEP_DIR=*) keep_dir=${1#KEEP_DIR=}; shift ;;
    *) usage ;;
  esac
done
for v in "$seed" "$size_mib" "$keep_free" "$kill_max_s" "$trim_pct" "$orderly_every"; do is_num "$v" || usage; done
[ "$kill_max_s" -ge 1 ] || usage
case $card in t0-small | t0-bench | t5-small | t5-bench) ;; *) usage ;; esac

find_bin() {  # NAME: the program in the build directory given, else in build-rel, else build-asan
  local d
  for d in ${build:+"$build"} "$top/build-rel" "$top/build-asan"; do
    for p in "$d/platform/$1" "$d/tests/$1"; do
      [ -x "$p" ] && { echo "$p"; return 0; }
    done
  done
  return 1
}
[ -n "$sim" ] || sim=$(find_bin qlmv_sim) || { echo "no qlmv_sim: give --sim or --build" >&2; exit 2; }
[ -n "$writer" ] || writer=$(find_bin export_kill_writer) || { echo "no export_kill_writer: give --writer or --build" >&2; exit 2; }
[ -x "$sim" ] && [ -x "$writer" ] || usage

. "$top/tests/platform/fuse_lib.sh"
fuse_needs loop
fuse_workdir killcamp
FUSE_WAIT=120  # a start or stop under the sanitizers on a loaded machine
img=$work/drive.img
wlog=$work/writer.log   # the writer's binary log of issues and acknowledgements, over every round
keep=0

# Unlike fuse_lib's cleanup, a failed campaign keeps its work directory (the
# image, the drive's logs, the writer's log): it is moved to the kept place.
campaign_cleanup() {
  local rc=$?
  [ -n "${wpid:-}" ] && kill -9 "$wpid" 2>/dev/null && wait "$wpid" 2>/dev/null
  [ -n "$loop" ] && losetup -d "$loop" 2>/dev/null
  loop=""
  if [ -n "$simpid" ]; then
    fuse_unmount >/dev/null 2>&1 || { kill -9 "$simpid" 2>/dev/null; wait "$simpid" 2>/dev/null; }
    simpid=""
  fi
  mountpoint -q "$mnt" 2>/dev/null && { fusermount3 -u "$mnt" 2>/dev/null || fusermount3 -uz "$mnt" 2>/dev/null; }
  if [ "$keep" -eq 1 ] || { [ "$rc" -ne 0 ] && [ "$rc" -ne 77 ]; }; then
    local dest=${keep_dir:-$(mktemp -u "/tmp/qlm_killcamp_kept_XXXXXX")}
    mkdir -p "$(dirname "$dest")"
    if mv "$work" "$dest"; then
      rmdir "$dest/export" "$dest/fs" 2>/dev/null
      echo "kept in $dest: the image drive.img, the drive's logs (sim.log, sim.old.log, drive.img.log)," \
           "the writer's log writer.log and the rounds' output rounds.log"
      echo "to rerun this campaign: $0 $rounds -s $seed CARD=$card SIZE_MIB=$size_mib KEEP_FREE=$keep_free" \
           "KILL_MAX_S=$kill_max_s TRIM_PCT=$trim_pct ORDERLY_EVERY=$orderly_every --sim $sim --writer $writer" \
           "(the seed fixes the kill times and the writer's requests, not the drive's timing: a fault may need" \
           "a few runs to come back)"
      echo "to look at the kept image again: $sim --export DIR --image $dest/drive.img --card $card" \
           "--keep-free $keep_free --free-mem $FUSE_FREE_MEM_MIB --wait 120, then losetup -f --show" \
           "--direct-io=on DIR/qlmv0 and $writer check LOOPDEV $dest/writer.log"
      echo "(the kept image is $(du -sh "$dest" 2>/dev/null | cut -f1); remove $dest when done)"
    fi
  else
    rm -rf "$work"
  fi
}
trap campaign_cleanup EXIT

fail() {
  echo "FAIL (round ${round:-0}, seed $seed, card $card): $*"
  [ -f "$work/sim.log" ] && { echo "---- qlmv_sim's output:"; tail -20 "$work/sim.log"; }
  [ -f "$img.log" ] && { echo "---- the drive's kernel log, its last 60 lines:"; tail -n 60 "$img.log"; }
  figures
  exit 1
}

starts=0 cuts=0 checks=0 orderly=0
acked_w=0 acked_t=0 checked_w=0 checked_t=0
declare -A cls=()
classes="ok ok_in_flight stale lost unreadable wrong garbled trim_undone"
for c in $classes; do cls[$c]=0; done
early_end=0 nospace_rounds=0 first_free="" last_free="" first_count="" last_count=""

# The drive's own words on free space: its refusals ("N free superblocks
# left") in the kernel log of this start.
free_line() {
  [ -f "$img.log" ] || return 0
  grep -o "no room for more data: [0-9]* free superblocks left" "$img.log" | tail -1 | grep -o "[0-9]*" | head -1
}
# The free superblocks the drive counted at its last deallocation.
free_count() {
  [ -f "$img.log" ] || return 0
  grep -o "total free block [0-9]*" "$img.log" | tail -1 | grep -o "[0-9]*$"
}

figures() {
  echo "==== campaign: seed $seed, card $card, $size_mib MiB export, keep-free $keep_free, $trim_pct % trims"
  echo "rounds: $cuts cuts by SIGKILL, $orderly orderly stops between them; starts: $starts, every one up"
  echo "acknowledged in the rounds: $acked_w block writes, $acked_t block trims"
  echo "checked: $checks checks of every block; $checked_w acknowledged writes and $checked_t acknowledged trims"
  local line="classes:"
  for c in $classes; do line+=" $c=${cls[$c]}"; done
  echo "$line"
  echo "rounds whose writer ended before the kill: $early_end (of them refused for room: $nospace_rounds)"
  [ -n "$first_free" ] && echo "the drive's free superblocks at its first refusal: $first_free; at its last: $last_free"
  [ -n "$first_count" ] && echo "free superblocks at the drive's first deallocation: $first_count; at its last: $last_count"
  return 0
}

start_export() {
  fuse_start --image "$img" --card "$card" --size "$size_mib" --keep-free "$keep_free" --wait 120
  starts=$((starts + 1))
  loop=$(losetup -f --show --direct-io=on "$mnt/qlmv0" 2>/dev/null) || fail "losetup of the export"
  grep -q "in data-loss mode" "$work/sim.log" && { cat "$work/sim.log"; fail "the start went to data-loss mode"; }
  return 0
}

check_drive() {
  local out rc
  out=$("$writer" check "$loop" "$wlog" --settle 2>&1)
  rc=$?
  checks=$((checks + 1))
  echo "$out" >>"$work/rounds.log"
  local fig
  fig=$(echo "$out" | grep "^FIGURES" | tail -1)
  [ -n "$fig" ] || { echo "$out"; fail "the checker ended with $rc and no figures"; }
  local kv k v
  for kv in $fig; do
    k=${kv%%=*}
    v=${kv#*=}
    is_num "$v" || continue
    case $k in
      round_writes) acked_w=$((acked_w + v)) ;;
      round_trims) acked_t=$((acked_t + v)) ;;
      checked_writes) checked_w=$((checked_w + v)) ;;
      checked_trims) checked_t=$((checked_t + v)) ;;
      *) [ -n "${cls[$k]+x}" ] && cls[$k]=$((cls[$k] + v)) ;;
    esac
  done
  if [ "$rc" -ne 0 ]; then
    echo "$out" | grep -v "^FIGURES"
    fail "the check after the start found faults (exit $rc)"
  fi
  echo "check after cut $cuts: $(echo "$out" | grep "^check:" | sed 's/^check: //')"
}

stop_loop() {
  [ -n "$loop" ] && { losetup -d "$loop" || fail "losetup -d"; }
  loop=""
}

RANDOM=$seed
echo "campaign: $rounds rounds, seed $seed, card $card, $size_mib MiB export, keep-free $keep_free, $trim_pct % trims, kills 0.2-$((kill_max_s)) s into the writes"
round=0
start_export
for round in $(seq 1 "$rounds"); do
  [ "$round" -gt 1 ] && check_drive
  if [ "$orderly_every" -gt 0 ] && [ $((round % orderly_every)) -eq 0 ]; then
    stop_loop
    fuse_unmount || fail "qlmv_sim ended with $? at an orderly stop"
    grep -q "closed in order" "$work/sim.log" || { cat "$work/sim.log"; fail "the drive did not close in order"; }
    start_export
    grep -q "came up after an orderly stop" "$work/sim.log" || { cat "$work/sim.log"; fail "the start did not find the orderly stop"; }
    orderly=$((orderly + 1))
  fi
  kill_ms=$((200 + (RANDOM * 32768 + RANDOM) % (kill_max_s * 1000 - 199)))
  "$writer" write "$loop" "$wlog" --seed "$((seed * 100003 + round))" --seconds 300 --trims "$trim_pct" >"$work/writer.out" 2>&1 &
  wpid=$!
  # The kill comes kill_ms into the writes, or at once once the writer ended
  # on its own (the drive refused its writes).
  t_end=$(($(date +%s%N) / 1000000 + kill_ms))
  while kill -0 "$wpid" 2>/dev/null && [ $(($(date +%s%N) / 1000000)) -lt $t_end ]; do sleep 0.05; done
  if ! kill -0 "$wpid" 2>/dev/null; then
    early_end=$((early_end + 1))
    grep -q "No space left" "$work/writer.out" && nospace_rounds=$((nospace_rounds + 1))
  fi
  kill -9 "$simpid"
  wait "$simpid" 2>/dev/null
  simpid=""
  cuts=$((cuts + 1))
  # The writer ends on the vanished device's errors.
  for _ in $(seq 1 1200); do kill -0 "$wpid" 2>/dev/null || break; sleep 0.05; done
  kill -0 "$wpid" 2>/dev/null && fail "the writer did not end within 60 s of the kill"
  wait "$wpid"
  wrc=$?
  wpid=""
  [ "$wrc" -eq 0 ] || { cat "$work/writer.out"; fail "the writer ended with $wrc"; }
  echo "round $round: killed $kill_ms ms into the writes; $(cat "$work/writer.out")" | tee -a "$work/rounds.log"
  f=$(free_line)
  if [ -n "$f" ]; then
    [ -z "$first_free" ] && first_free="$f (round $round)"
    last_free="$f (round $round)"
  fi
  f=$(free_count)
  if [ -n "$f" ]; then
    [ -z "$first_count" ] && first_count="$f (round $round)"
    last_count="$f (round $round)"
  fi
  stop_loop
  fusermount3 -u "$mnt" 2>/dev/null || fusermount3 -uz "$mnt" || fail "unmount of the killed export"
  start_export
  grep -q "a power cut" "$work/sim.log" || { cat "$work/sim.log"; fail "the start did not find the cut"; }
done
check_drive
stop_loop
fuse_unmount || fail "qlmv_sim ended with $? at the orderly stop"
grep -q "closed in order" "$work/sim.log" || { cat "$work/sim.log"; fail "the drive did not close in order"; }
figures
faults=0
for c in stale lost unreadable wrong garbled trim_undone; do faults=$((faults + cls[$c])); done
[ "$faults" -eq 0 ] || { keep=1; exit 1; }
echo "PASS: $cuts cuts, $starts starts, no acknowledged write or trim lost, stale or undone"
