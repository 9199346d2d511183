#!/usr/bin/env bash
# The drive exported through FUSE and a loop device as a real block device:
# mkfs.ext4, mount, a tree copied in reads back identical after a remount;
# fio with verify (random writes and reads, unaligned sizes through
# read-modify-write, trims) ends with 0 errors; SIGUSR1 prints what the drive
# holds; after the unmount the drive closes in order. Skips (77) with a message
# where /dev/fuse, loop devices, root or the tools are missing.
#
#   fuse_export_test.sh QLMV_SIM SOURCE_TREE
set -uo pipefail
sim=$1
tree=$2
. "$(dirname "$0")/fuse_lib.sh"
fuse_needs loop mkfs.ext4 mount umount fio
fuse_workdir export
fuse_start --card t0-bench --size 192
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

# SIGUSR1 asks the drive what it holds: a status line on the terminal, and
# the export serves on.
kill -USR1 "$simpid" || fail "kill -USR1"
for _ in $(seq 1 300); do
  grep -q "^/dev/qlmv0: status: block device 192 MiB; holds " "$work/sim.log" && break
  kill -0 "$simpid" 2>/dev/null || fail "qlmv_sim ended on SIGUSR1"
  sleep 0.1
done
grep "^/dev/qlmv0: status: " "$work/sim.log" || fail "no status line after SIGUSR1"
dd if="$loop" of=/dev/null bs=64k count=16 status=none || fail "read after the status line"
echo "status: printed on SIGUSR1"

# The export ends with the unmount, and the drive that took all these writes
# closes in order.
losetup -d "$loop" || fail "losetup -d"
loop=""
fuse_unmount
rc=$?
grep -q "closed in order" "$work/sim.log" || { cat "$work/sim.log"; fail "the drive did not close in order"; }
[ $rc -eq 0 ] || { cat "$work/sim.log"; fail "qlmv_sim ended with $rc"; }
echo "drive closed in order"
