#!/usr/bin/env bash
# The drive exported through FUSE and a loop device as a real block device:
# mkfs.ext4, mount, a tree copied in reads back identical after a remount;
# fio with verify (random writes and reads, unaligned sizes through
# read-modify-write, trims) ends with 0 errors; after the unmount the drive
# closes in order. Skips (77) with a message
# where /dev/fuse, loop devices, root or the tools are missing.
#
#   fuse_export_test.sh QLMV_SIM SOURCE_TREE
set -uo pipefail
sim=$1
tree=$2
skip() { echo "SKIP: $*"; exit 77; }

[ "$(id -u)" -eq 0 ] || skip "needs root for FUSE mounts and loop devices"
[ -c /dev/fuse ] || skip "/dev/fuse is absent"
[ -e /dev/loop-control ] || skip "no loop devices (/dev/loop-control is absent)"
for t in losetup mkfs.ext4 mount umount fio fusermount3; do
  command -v "$t" >/dev/null || skip "$t is not installed (scripts/deps.sh)"
done
"$sim" --help | grep -- --export >/dev/null || skip "qlmv_sim was built without FUSE"

work=$(mktemp -d)
mnt=$work/export
fs=$work/fs
mkdir -p "$mnt" "$fs"
loop=""
simpid=""
cleanup() {
  mountpoint -q "$fs" && umount "$fs"
  [ -n "$loop" ] && losetup -d "$loop"
  mountpoint -q "$mnt" && fusermount3 -u "$mnt"
  [ -n "$simpid" ] && wait "$simpid"
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

TMPDIR=$work "$sim" --card t0-bench --export "$mnt" --size 192 >"$work/sim.log" 2>&1 &
simpid=$!
for _ in $(seq 1 600); do
  [ -e "$mnt/qlmv0" ] && break
  kill -0 "$simpid" 2>/dev/null || { cat "$work/sim.log"; fail "qlmv_sim ended before exporting"; }
  sleep 0.1
done
[ -e "$mnt/qlmv0" ] || fail "no exported file after 60 s"
loop=$(losetup -f --show "$mnt/qlmv0") || fail "losetup"
echo "exported as $loop"

mkfs.ext4 -q -F -E nodiscard "$loop" || fail "mkfs.ext4"
mount "$loop" "$fs" || fail "mount"
cp -a "$tree" "$fs/tree" || fail "copy in"
umount "$fs" || fail "umount"
mount "$loop" "$fs" || fail "remount"
diff -r "$tree" "$fs/tree" || fail "tree read back differs"
umount "$fs" || fail "umount after the check"
echo "ext4: tree read back identical"

# Without garbage collection the drive takes a few MiB of stored data in its
# life: the jobs write compressible data over small ranges.
run_fio() {
  fio --output-format=normal --filename="$loop" --direct=1 --ioengine=psync --offset=96M --size=4M \
      --buffer_compress_percentage=80 --refill_buffers --verify_fatal=1 --verify_state_save=0 "$@" >"$work/fio.log" 2>&1
  local rc=$?
  grep -E "err=|verify" "$work/fio.log" | head -5
  [ $rc -eq 0 ] || { cat "$work/fio.log"; fail "fio $*"; }
  grep -q "err= 0" "$work/fio.log" || fail "fio reported errors: $*"
}
run_fio --name=rand4k --rw=randwrite --bs=4k --verify=crc32c --numjobs=1
run_fio --name=unaligned --rw=randwrite --bsrange=512-12k --blockalign=512 --verify=crc32c --io_size=1M
run_fio --name=trims --rw=randwrite --bs=4k --verify=crc32c --trim_percentage=20 --trim_verify_zero=1 \
        --trim_backlog=16
echo "fio: verify passed with 0 errors"

# The export ends with the unmount, and the drive that took all these writes
# closes in order.
losetup -d "$loop" || fail "losetup -d"
loop=""
fusermount3 -u "$mnt" || fail "fusermount3 -u"
wait "$simpid"
rc=$?
simpid=""
grep -q "closed in order" "$work/sim.log" || { cat "$work/sim.log"; fail "the drive did not close in order"; }
[ $rc -eq 0 ] || { cat "$work/sim.log"; fail "qlmv_sim ended with $rc"; }
echo "drive closed in order"
