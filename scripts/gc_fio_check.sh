#!/usr/bin/env bash
# Garbage collection through the FUSE export and a loop device: fio writes
# random blocks over the whole exported device several times (more than the
# card leaves the export: all but a few of its superblocks are kept free) and
# verifies every pass. No write fails for room, fio finds 0 verify errors,
# garbage collection frees superblocks, the card's free superblocks never
# reach the system's floor, and the drive closes in order. Skips (77) with a
# message where /dev/fuse, loop devices, root or the tools are missing.
# About three minutes; GC_FIO_KEEP_LOG=FILE keeps the drive's log of a
# failed run.
#
#   scripts/gc_fio_check.sh QLMV_SIM [PASSES] [SIZE_MIB] [KEEP_FREE]
set -uo pipefail
sim=$1
passes=${2:-6}
size_mib=${3:-512}
keep_free=${4:-57}
floor=3
. "$(dirname "$0")/../tests/platform/fuse_lib.sh"
fuse_needs loop fio
fuse_workdir gc_fio
# A failed run's drive log is kept where GC_FIO_KEEP_LOG names.
cleanup_extra() {
  [ -n "${GC_FIO_KEEP_LOG:-}" ] && [ "${gc_fio_done:-0}" = 0 ] && cp "$work/drive.img.log" "$GC_FIO_KEEP_LOG" 2>/dev/null
  return 0
}

# A t0-small card (superblocks of 248 MiB) of which the export may fill
# 62 - KEEP_FREE, less the two kept for garbage collection: about 750 MiB by
# default, for a device of 512 MiB of half-compressible data.
fuse_start --card t0-small --image "$work/drive.img" --size "$size_mib" --keep-free "$keep_free"
loop=$(losetup -f --show --direct-io=on "$mnt/qlmv0" 2>/dev/null || losetup -f --show "$mnt/qlmv0") || fail "losetup"
echo "exported as $loop: $size_mib MiB, $passes passes of random writes"

start=$(date +%s)
fio --output-format=normal --name=gc --filename="$loop" --direct=1 --ioengine=libaio --iodepth=16 --buffer_compress_percentage=50 \
    --rw=randwrite --bs=16k --size="${size_mib}M" --loops="$passes" --verify=crc32c --do_verify=1 \
    --verify_fatal=1 --verify_state_save=0 --refill_buffers \
    >"$work/fio.log" 2>&1
rc=$?
grep -E "err=|verify|WRITE:|READ:" "$work/fio.log" | head -8
[ $rc -eq 0 ] || { cat "$work/fio.log"; fail "fio ended with $rc"; }
grep -q "err= 0" "$work/fio.log" || fail "fio reported errors"
grep -qi "verify.*fail\|bad magic\|crc32c.*wanted" "$work/fio.log" && fail "fio found data that does not verify"
echo "fio: $passes passes written and verified in $(( $(date +%s) - start )) s"
grep -q "no room for more data" "$work/sim.log" && fail "a write was refused for room"

losetup -d "$loop" || fail "losetup -d"
loop=""
fuse_unmount || fail "qlmv_sim ended with $?"
log=$work/drive.img.log
[ -f "$log" ] || log=$work/sim.log
grep -q "closed in order" "$work/sim.log" || fail "the drive did not close in order"
line=$(grep -h "gc: .* superblocks freed" "$log" "$work/sim.log" | tail -1)
[ -n "$line" ] || fail "garbage collection said nothing at the stop"
echo "$line"
freed=$(sed -E 's/.*gc: ([0-9]+) superblocks freed.*/\1/' <<<"$line")
lowest=$(sed -E 's/.*fewest free superblocks ([0-9]+).*/\1/' <<<"$line")
[ "$freed" -gt 0 ] || fail "garbage collection freed no superblock"
[ "$lowest" -gt "$floor" ] || fail "free superblocks went down to $lowest (floor $floor)"
echo "gc: $freed superblocks freed, fewest free $lowest (floor $floor, $keep_free kept by the export)"
gc_fio_done=1
