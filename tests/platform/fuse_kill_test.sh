#!/usr/bin/env bash
# A power cut from outside the drive's process: fio writes random blocks with
# verify headers through the exported block device (a loop device on the
# FUSE file) while qlmv_sim is killed with SIGKILL at a random moment of the
# run. qlmv_sim started on the same image says the power was cut, takes the
# power-loss start, and fio's verify pass of every write it saw complete
# before the kill finds 0 errors. ROUNDS rounds on one image (default 2: the
# first cut hits a drive that came up after an orderly stop, the second one
# that came back from the first), then an orderly stop. With VU_CLIENT (the
# tests' vendor-command program) the drive is also stopped in order while
# read-only before the first cut: it saves no map then, and the start after
# it finds every write taken before. CARD names the card (default
# t0-bench). Skips (77) with a message where /dev/fuse, loop devices, root
# or the tools are missing.
#
#   [CARD=t5-small] fuse_kill_test.sh QLMV_SIM [ROUNDS] [VU_CLIENT]
set -uo pipefail
sim=$1
rounds=${2:-2}
vu=${3:-}
card=${CARD:-t0-bench}
. "$(dirname "$0")/fuse_lib.sh"
fuse_needs loop fio
fuse_workdir pfkill
# An export whose qlmv_sim was killed stays mounted, dead, until unmounted.
cleanup_extra() {
  [ -z "$simpid" ] && fusermount3 -uz "$mnt" 2>/dev/null
  return 0
}
FUSE_WAIT=120   # a start or stop under the sanitizers on a loaded machine
img=$work/drive.img
size_mib=192
# A failure shows the end of the drive's own console as well (its kernel
# log beside the image, kept over every start): a start that did not come
# up, or came up in data-loss mode, says there why.
fail() {
  echo "FAIL: $*"
  [ -f "$work/sim.log" ] && tail -20 "$work/sim.log"
  if [ -f "$img.log" ]; then
    echo "---- the drive's kernel log $img.log, its last 300 lines:"
    tail -n 300 "$img.log"
  fi
  exit 1
}

start_export() {
  fuse_start --image "$img" --card "$card" --size "$size_mib" --wait 120 ${vu:+--vu}
  loop=$(losetup -f --show --direct-io=on "$mnt/qlmv0" 2>/dev/null || losetup -f --show "$mnt/qlmv0") ||
    fail "losetup"
}

# The writes of round $1: a fixed random sequence (fio's default seed with
# the round as offset), paced so that the kill comes in the middle of it.
fio_job() {
  local round=$1
  shift
  (cd "$work" && fio --output-format=normal --name="round$round" --filename="$loop" --direct=1 \
     --ioengine=libaio --iodepth=32 --rw=randwrite --bs=4k --size="${size_mib}M" --randseed="$round" \
     --buffer_compress_percentage=50 --refill_buffers --verify=crc32c --verify_fatal=1 "$@")
}

# A new drive stopped in order and started again: the start after an
# orderly stop arms the card's power-fail save as every start does.
start_export
losetup -d "$loop" || fail "losetup -d"
loop=""
fuse_unmount || fail "qlmv_sim ended with $?"
grep -q "closed in order" "$work/sim.log" || { cat "$work/sim.log"; fail "the new drive did not close in order"; }
start_export
grep -q "came up after an orderly stop" "$work/sim.log" || { cat "$work/sim.log"; fail "the start did not find the orderly stop"; }
if [ -n "$vu" ]; then
  # Writes, read-only mode, an orderly stop: the start after it rebuilds
  # the map (none was saved) and every one of those writes verifies.
  fio_job 0 --size=32M --do_verify=0 --verify_state_save=1 >"$work/fio-write.log" 2>&1 ||
    { cat "$work/fio-write.log"; fail "fio's writes before the read-only stop"; }
  "$vu" "$mnt/qlmv0" --readonly 1 || fail "setreadonly 1"
  losetup -d "$loop" || fail "losetup -d"
  loop=""
  fuse_unmount || fail "qlmv_sim ended with $?"
  start_export
  grep -h "came up\|a power cut\|checks the drive" "$work/sim.log"
  fio_job 0 --size=32M --verify_only --verify_state_load=1 >"$work/fio-verify.log" 2>&1 ||
    { cat "$work/fio-verify.log"; fail "writes before the read-only stop do not verify after the start"; }
  grep -E "READ:" "$work/fio-verify.log"
  echo "a read-only stop: every write before it verifies after the start"
fi
for round in $(seq 1 "$rounds"); do
  # 192 MiB at 24 MiB/s take 8 s: the kill comes 2 to 6 s into them.
  fio_job "$round" --rate=24m --do_verify=0 --verify_state_save=1 --write_lat_log="$work/w$round" --log_offset=1 \
    >"$work/fio-write.log" 2>&1 &
  fiopid=$!
  sleep $((2 + RANDOM % 4)).$((RANDOM % 10))
  kill -0 "$fiopid" 2>/dev/null || { cat "$work/fio-write.log"; fail "fio ended before the kill"; }
  kill -9 "$simpid"
  wait "$simpid" 2>/dev/null
  simpid=""
  # fio ends on the errors of the vanished device and saves what completed.
  wait "$fiopid"
  ls "$work"/*-round"$round"-*verify.state >/dev/null 2>&1 || { cat "$work/fio-write.log"; fail "fio saved no verify state"; }
  echo "round $round: qlmv_sim killed while fio wrote"
  losetup -d "$loop" || fail "losetup -d"
  loop=""
  fusermount3 -u "$mnt" 2>/dev/null || fusermount3 -uz "$mnt" || fail "unmount of the killed export"

  # The next round's writes go to the drive that came back from this cut.
  start_export
  grep -q "a power cut" "$work/sim.log" || { cat "$work/sim.log"; fail "the start did not find the cut"; }
  grep -h "a power cut" "$work/sim.log"
  # A start that lost data still exports, refusing the reads.
  if grep -q "in data-loss mode" "$work/sim.log"; then
    grep -v "^\[" "$work/sim.log"
    fail "the start after the kill went to data-loss mode"
  fi
  # fio's state counts the writes in flight at the kill (failed, never
  # acknowledged) as done; those may read as anything they held before.
  # Every write fio saw complete (its completion-latency log, which has
  # only those) must verify.
  fio_job "$round" --verify_only --verify_state_load=1 --verify_fatal=0 >"$work/fio-verify.log" 2>&1
  rc=$?
  awk -F', *' '{ print $5 }' "$work/w${round}_clat.1.log" | sort -u >"$work/acked"
  grep -oE "requested block: offset=[0-9]+" "$work/fio-verify.log" | sed 's/.*offset=//' | sort -u >"$work/bad"
  grep -E "READ:" "$work/fio-verify.log"
  [ -s "$work/acked" ] || { cat "$work/fio-write.log"; fail "fio saw no write complete"; }
  grep -q "READ: .*io=[1-9]" "$work/fio-verify.log" || { cat "$work/fio-verify.log"; fail "fio verified nothing"; }
  lost=$(comm -12 "$work/bad" "$work/acked" | tr '\n' ' ')
  if [ -n "$lost" ] || { [ $rc -ne 0 ] && [ ! -s "$work/bad" ]; }; then
    cat "$work/fio-write.log" "$work/fio-verify.log"
    fail "fio's verify pass: acknowledged writes that do not verify, at offsets $lost"
  fi
  echo "round $round: fio's verify pass: 0 errors in the $(wc -l <"$work/acked") writes it saw complete" \
       "($(wc -l <"$work/bad") writes in flight at the kill read their older content)"
done

losetup -d "$loop" || fail "losetup -d"
loop=""
fuse_unmount || fail "qlmv_sim ended with $?"
grep -q "closed in order" "$work/sim.log" || { cat "$work/sim.log"; fail "the drive did not close in order"; }
echo "closed in order after $rounds cuts by SIGKILL"
