#!/usr/bin/env bash
# The balancer on a drive that offers twice its flash: qlmv_sim exports a
# t0-small card (all but a few superblocks kept free) as a block device of
# twice the flash its data may fill, ext4 on a loop device over it, qlm-fsb
# started as a daemon (-d) under a test root with no /dev/log (its lines go
# to standard error) and an lsblk that names no UUID (the daemon reads it
# with libblkid). The daemon takes the drive with the enlargement ratio
# 256/128 and keeps its reserved file, half-compressible data goes in with
# no write refused by the drive, and the drive stops, starts and passes
# e2fsck. The daemon keeps 1 GiB of the drive's free space as a margin, so
# the short form (1.5 GiB of flash) writes 256 MiB; QLM_FSB_E2E_LONG=1
# takes 3 GiB of flash, writes half-compressible data of more logical bytes
# than the flash holds, then data that does not compress, in steps the
# daemon follows, until the file system's own ENOSPC, with no write refused
# by the drive. Skips (77) with a message where /dev/fuse, loop devices,
# root or the tools are missing.
#
#   fuse_fsb_test.sh QLMV_SIM QLM_FSB
set -uo pipefail
sim=$1
fsb=$2
. "$(dirname "$0")/fuse_lib.sh"
fuse_needs loop mkfs.ext4 e2fsck mount umount dd blkid fio
fuse_workdir fsb
FUSE_WAIT=120
fsbpid=""
cleanup_extra() {
  [ -n "$fsbpid" ] && kill "$fsbpid" 2>/dev/null
  return 0
}
img=$work/drive.img
long=${QLM_FSB_E2E_LONG:-0}
keep=52
[ "$long" = 1 ] && keep=45

# The flash the export's data may fill, from a first start.
fuse_start --card t0-small --image "$img" --size 64 --keep-free "$keep"
flash=$(sed -nE 's/.*: ([0-9]+) MiB of flash for data.*/\1/p' "$work/sim.log")
fuse_unmount || fail "qlmv_sim ended with $?"
[ -n "$flash" ] && [ "$flash" -gt 0 ] || fail "the start does not say how much flash the data may fill"
rm -f "$img" "$img".*
size=$((2 * flash))
fuse_start --card t0-small --image "$img" --size "$size" --keep-free "$keep"
grep -q "block device of $size MiB" "$work/sim.log" || fail "no block device of $size MiB"
echo "export: $size MiB over $flash MiB of flash"

loop=$(losetup -f --show --direct-io=on "$mnt/qlmv0") || fail "losetup"
# No blocks kept for root: the writer here is root, and the file system's
# ENOSPC is to come from the room the reserved file leaves.
mkfs.ext4 -q -F -m 0 -E nodiscard "$loop" || fail "mkfs.ext4"
mount "$loop" "$fs" || fail "mount"

root=$work/root
mkdir -p "$root/etc/quillmere" "$root/run" "$root/dev/shm" "$root/tmp" "$root/bin"
ln -s /proc "$root/proc"
ln -s /sys "$root/sys"
ln -s "$loop" "$root$loop"
# lsblk as on a machine without udev: the UUID column is blank.
cat >"$root/bin/lsblk" <<LSBLK
#!/bin/sh
printf '     %-6s%s\n' ${loop#/dev/} $(cat /sys/block/${loop#/dev/}/dev)
LSBLK
chmod +x "$root/bin/lsblk"
PATH=$root/bin:$PATH QLM_TOOLS_ROOT=$root "$fsb" -d -D 8 -p /run/qlm-fsb.pid >"$work/fsb.log" 2>&1 ||
  { cat "$work/fsb.log"; fail "qlm-fsb -d did not start"; }
for _ in $(seq 1 300); do
  fsbpid=$(cat "$root/run/qlm-fsb.pid" 2>/dev/null)
  [ -n "$fsbpid" ] && break
  sleep 0.1
done
[ -n "$fsbpid" ] || { cat "$work/fsb.log"; fail "qlm-fsb -d left no pid file"; }
balancer=$fs/.qlm_reserved/balancer
for _ in $(seq 1 600); do
  grep -q "add $loop device" "$work/fsb.log" && [ -f "$balancer" ] && break
  kill -0 "$fsbpid" 2>/dev/null || { cat "$work/fsb.log"; fail "qlm-fsb ended"; }
  sleep 0.1
done
grep -q "add $loop device" "$work/fsb.log" || { cat "$work/fsb.log"; fail "qlm-fsb did not take the drive"; }
grep "add $loop device" "$work/fsb.log" | tail -1
grep -q "add $loop device.*capacity enlarge ratio 256/128" "$work/fsb.log" ||
  fail "the daemon does not see a drive of twice its flash"
[ -f "$balancer" ] || { cat "$work/fsb.log"; fail "no reserved file"; }

# Half-compressible data (in the long form more logical bytes than the
# flash holds).
half=256
[ "$long" = 1 ] && half=$((flash * 11 / 10))
fio --output-format=terse --name=half --filename="$fs/half.bin" --size="${half}M" --bs=1M --rw=write \
    --ioengine=psync --buffer_compress_percentage=50 --refill_buffers --end_fsync=1 >"$work/fio.log" 2>&1 ||
  { cat "$work/fio.log"; cat "$work/fsb.log"; fail "half-compressible data of $half MiB"; }
grep -q "no room for more data" "$work/sim.log" && fail "the drive refused a write"
used=$(du -sm "$fs/half.bin" | cut -f1)
[ "$used" -ge "$half" ] || fail "only $used MiB of half-compressible data in the file"
[ "$long" = 1 ] && { [ "$used" -gt "$flash" ] || fail "only $used MiB of half-compressible data over $flash MiB of flash"; }
echo "half-compressible: $used MiB in files over $flash MiB of flash, no write refused"

if [ "$long" = 1 ]; then
  # Data that does not compress, 64 MiB at a time: after each step the
  # daemon resizes the reserved file, or 21 of its balancing ticks pass (its
  # longest wait between two looks at a mount), so that the file follows.
  n=0
  while :; do
    adjusts=$(grep -c "Adjust $balancer size" "$work/fsb.log")
    ticks=$(grep -c "check $loop device flags" "$work/fsb.log")
    if ! dd if=/dev/urandom of="$fs/random.$n" bs=1M count=64 conv=fsync status=none 2>"$work/dd.err"; then
      grep -q "No space left on device" "$work/dd.err" || { cat "$work/dd.err"; fail "the file system's error"; }
      break
    fi
    n=$((n + 1))
    [ $n -lt 100 ] || fail "6 GiB of data that does not compress taken"
    for _ in $(seq 1 1200); do
      [ "$(grep -c "Adjust $balancer size" "$work/fsb.log")" -gt "$adjusts" ] && break
      [ "$(grep -c "check $loop device flags" "$work/fsb.log")" -gt $((ticks + 21)) ] && break
      grep -q "no room for more data" "$work/sim.log" && break
      sleep 0.1
    done
  done
  grep -q "no room for more data" "$work/sim.log" && fail "the drive refused a write before the file system was full"
  echo "incompressible: $n steps of 64 MiB, then the file system's ENOSPC; reserved file $(stat -c %s "$balancer") bytes"
fi

kill "$fsbpid"
for _ in $(seq 1 300); do kill -0 "$fsbpid" 2>/dev/null || break; sleep 0.1; done
fsbpid=""
umount "$fs" || fail "umount"
losetup -d "$loop" || fail "losetup -d"
loop=""
fuse_unmount || fail "qlmv_sim ended with $?"
grep -q "closed in order" "$work/sim.log" || fail "the drive did not close in order"
fuse_start --image "$img" --keep-free "$keep"
loop=$(losetup -f --show "$mnt/qlmv0") || fail "losetup after the restart"
e2fsck -fn "$loop" >"$work/fsck.log" 2>&1 || { cat "$work/fsck.log"; fail "e2fsck after the restart"; }
losetup -d "$loop" || fail "losetup -d"
loop=""
fuse_unmount || fail "qlmv_sim ended with $?"
echo "restart: e2fsck clean, closed in order"
