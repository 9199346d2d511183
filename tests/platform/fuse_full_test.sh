#!/usr/bin/env bash
# A small card filled through the FUSE export (the export's writes leave all
# but six of the new card's 62 free superblocks alone): sequential writes of data that
# does not compress end with "No space left on device" in bounded time (they
# used to hang for good), what was acknowledged reads back, SIGINT with a
# reader in flight ends the export and the drive closes in order; the next
# start keeps the block device's size without --size, says how the drive
# came up (with no power cut reported), reads, takes no more new data than
# the share it keeps for a journal replay and closes in order; ext4 on a
# drive of twice its flash takes half-compressible data of one and a half
# times the flash (fio, verified), is then filled with data that does not
# compress, and survives a stop, a start and e2fsck with the verified file
# intact. The exported file has the export's start as its time and
# libfuse says nothing about its thread limit. Skips (77) with a message where
# /dev/fuse, root or the tools are missing.
#
#   fuse_full_test.sh QLMV_SIM
set -uo pipefail
sim=$1
. "$(dirname "$0")/fuse_lib.sh"
fuse_needs dd cmp stat
fuse_workdir full
img=$work/drive.img
start_export() { fuse_start --image "$img" "$@"; }

chunk=64   # MiB per dd
head -c ${chunk}M /dev/urandom >"$work/src"
start_export --card t0-small --size 1984 --keep-free 56
grep -q "block device of 1984 MiB (size kept in $img.blkdev); a new drive" "$work/sim.log" ||
  fail "the start does not say what the block device holds"
grep -q "Ignoring invalid max threads" "$work/sim.log" && fail "libfuse complains about the thread limit"
age=$(( $(date +%s) - $(stat -c %Y "$mnt/qlmv0") ))
[ "$age" -ge 0 ] && [ "$age" -lt 600 ] || fail "the exported file's time is $age s old"

# Fill: each write of a chunk ends in bounded time, the last one with ENOSPC.
n=0
while :; do
  [ $n -lt 31 ] || fail "the whole device taken by a card that holds about 1 GiB"
  if ! timeout 120 dd if="$work/src" of="$mnt/qlmv0" bs=1M seek=$((n * chunk)) conv=notrunc oflag=direct \
       status=none 2>"$work/dd.err"; then
    [ $? -eq 124 ] && fail "a write hung (chunk $n)"
    grep -q "No space left on device" "$work/dd.err" || { cat "$work/dd.err"; fail "the full drive's error"; }
    break
  fi
  n=$((n + 1))
done
[ $n -ge 4 ] || fail "only $n chunks of $chunk MiB taken"
grep -q "no room for more data" "$work/sim.log" || fail "the terminal does not say why"
echo "filled: $n chunks of $chunk MiB acknowledged, then ENOSPC"
for k in $(seq 0 $((n - 1))); do
  cmp <(dd if="$mnt/qlmv0" bs=1M skip=$((k * chunk)) count=$chunk iflag=direct status=none) "$work/src" >/dev/null ||
    fail "acknowledged chunk $k does not read back"
done
echo "read back: every acknowledged chunk"

# SIGINT with a reader in flight: the export ends and the drive closes.
( while dd if="$mnt/qlmv0" of=/dev/null bs=1M count=256 iflag=direct status=none; do :; done ) 2>/dev/null &
reader=$!
sleep 0.5
kill -INT "$simpid"
fuse_wait_end || fail "qlmv_sim ended with $? after SIGINT"
wait "$reader" 2>/dev/null
grep -q "Interrupt: ending the export" "$work/sim.log" || fail "SIGINT not taken"
grep -q "closed in order" "$work/sim.log" || fail "the drive did not close in order after SIGINT"
mountpoint -q "$mnt" && fail "the export is still mounted after SIGINT"
echo "SIGINT: export ended, drive closed in order"

# The next start: the size is the image's, the drive came up after the
# orderly stop; reads go on, and new data fails at once with ENOSPC once the
# share a start of a full drive keeps for a journal replay is used (it opens
# a superblock of the reserve, which new data may fill: two superblocks of
# 248 MiB at most).
start_export --keep-free 56
grep -q "block device of 1984 MiB (size kept in $img.blkdev); came up after an orderly stop" "$work/sim.log" ||
  fail "the restart does not keep the size or say how the drive came up"
# The close in order powered the card off: no cut to report at the attach.
if grep -q "ended with the card powered" "$work/sim.log"; then
  fail "the restart after an orderly stop reports a power cut"
fi
dd if="$mnt/qlmv0" of=/dev/null bs=1M count=16 iflag=direct status=none || fail "the full drive does not read"
k=0
while timeout 60 dd if="$work/src" of="$mnt/qlmv0" bs=1M count=8 seek=$((1984 - 8 * (k + 1))) conv=notrunc \
        oflag=direct status=none 2>"$work/dd.err"; do
  k=$((k + 1))
  [ $k -lt 62 ] || fail "the full drive took 496 MiB of new data after its start"
done
grep -q "No space left on device" "$work/dd.err" || { cat "$work/dd.err"; fail "the full drive's error after the restart"; }
fuse_unmount || fail "qlmv_sim ended with $?"
grep -q "closed in order" "$work/sim.log" || fail "the drive did not close in order"
echo "restart: size kept, reads, new data refused after $k steps of 8 MiB, closed in order"

# ext4 on a drive of twice its flash, filled with data that does not compress
# until a write fails: the file system is unmounted, the drive stops and
# starts, and e2fsck replays the journal and mends what the lost writes left
# (no I/O error); after rm and fstrim new files go in again.
if command -v mkfs.ext4 >/dev/null && command -v e2fsck >/dev/null && command -v fstrim >/dev/null &&
   [ -e /dev/loop-control ]; then
  rm -f "$img" "$img".*
  start_export --card t0-small --size 992 --keep-free 56
  grep -q "a start that finds it full may write" "$work/sim.log" || fail "the start does not say what it keeps"
  loop=$(losetup -f --show --direct-io=on "$mnt/qlmv0") || fail "losetup"
  mkfs.ext4 -q -F -E nodiscard "$loop" || fail "mkfs.ext4"
  mount "$loop" "$fs" || fail "mount"
  # Half-compressible data of one and a half times the flash goes in and
  # reads back (fio writes, then verifies every block).
  flash=$(sed -nE 's/.*: ([0-9]+) MiB of flash for data.*/\1/p' "$work/sim.log")
  [ -n "$flash" ] && [ "$flash" -gt 0 ] || fail "the start does not say how much flash the data may fill"
  fio_mib=$((flash * 3 / 2))
  if command -v fio >/dev/null; then
    fio --name=half --filename="$fs/half.dat" --size=${fio_mib}M --rw=write --bs=1M --direct=1 --ioengine=psync \
        --buffer_compress_percentage=50 --refill_buffers --verify=crc32c --do_verify=1 --verify_fatal=1 \
        --output="$work/fio.log" >/dev/null 2>&1 || { cat "$work/fio.log"; fail "fio verify of $fio_mib MiB"; }
    echo "fio: $fio_mib MiB of half-compressible data over $flash MiB of flash, written and verified"
  else
    echo "SKIP part: fio is missing"
  fi
  n=0
  while timeout 120 dd if="$work/src" of="$fs/f.$n" bs=1M count=32 conv=fsync status=none 2>"$work/dd.err"; do
    n=$((n + 1))
    [ $n -lt 64 ] || fail "2 GiB of files on a drive that holds about 1 GiB"
  done
  grep -q "No space left on device" "$work/dd.err" || { cat "$work/dd.err"; fail "the full file system's error"; }
  umount "$fs" || fail "umount of the full file system"
  losetup -d "$loop" || fail "losetup -d"
  loop=""
  fuse_unmount || fail "qlmv_sim ended with $?"
  grep -q "closed in order" "$work/sim.log" || fail "the full drive did not close in order"
  start_export --keep-free 56
  loop=$(losetup -f --show "$mnt/qlmv0") || fail "losetup after the restart"
  e2fsck -fy "$loop" >"$work/fsck.log" 2>&1
  rc=$?
  { [ $rc -le 1 ] && ! grep -q "Input/output error" "$work/fsck.log"; } || { cat "$work/fsck.log"; fail "e2fsck ($rc)"; }
  mount "$loop" "$fs" || fail "mount after e2fsck"
  if [ -f "$fs/half.dat" ]; then
    fio --name=half --filename="$fs/half.dat" --size=${fio_mib}M --rw=write --bs=1M --direct=1 --ioengine=psync \
        --verify=crc32c --verify_only --verify_fatal=1 --output="$work/fio.log" >/dev/null 2>&1 ||
      { cat "$work/fio.log"; fail "the half-compressible file after the restart"; }
  fi
  rm -f "$fs"/f.*
  fstrim "$fs" || fail "fstrim"
  dd if="$work/src" of="$fs/again" bs=1M count=32 conv=fsync status=none || fail "a file after rm and fstrim"
  umount "$fs" || fail "umount"
  losetup -d "$loop" || fail "losetup -d"
  loop=""
  fuse_unmount || fail "qlmv_sim ended with $?"
  echo "ext4: $n files of 32 MiB until ENOSPC; stop, start, e2fsck ($rc), then room again after rm and fstrim"
else
  echo "SKIP part: ext4 on the full drive needs mkfs.ext4, e2fsck, fstrim and loop devices"
fi
