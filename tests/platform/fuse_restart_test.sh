#!/usr/bin/env bash
# Files survive an orderly stop and start of the exported drive: mkfs.ext4,
# mount, a tree copied in, unmount, the export stopped in order (fusermount3
# -u, then SIGTERM on the next round), the drive started again on the same
# image; the tree compares identical and e2fsck finds the file system clean,
# twice over. The terminal says how long the block FTL's stop and start took.
# Skips (77) with a message where /dev/fuse, loop devices, root or the tools
# are missing. CARD names the card (default t0-bench).
#
#   [CARD=t5-small] fuse_restart_test.sh QLMV_SIM SOURCE_TREE
set -uo pipefail
sim=$1
tree=$2
card=${CARD:-t0-bench}
. "$(dirname "$0")/fuse_lib.sh"
fuse_needs loop mkfs.ext4 e2fsck mount umount
fuse_workdir restart
FUSE_WAIT=120   # a start or stop under the sanitizers on a loaded machine
img=$work/drive.img
start_export() {
  fuse_start --image "$img" --card "$card" --size 192 --wait 120
  loop=$(losetup -f --show "$mnt/qlmv0") || fail "losetup"
  grep -E "block FTL (start|stop)" "$work/sim.log" | tail -2
}
# how: "unmount" (fusermount3 -u) or "term" (SIGTERM)
stop_export() {
  losetup -d "$loop" || fail "losetup -d"
  loop=""
  local rc
  if [ "$1" = term ]; then
    kill -TERM "$simpid"
    fuse_wait_end
    rc=$?
    mountpoint -q "$mnt" && fusermount3 -u "$mnt"
  else
    fuse_unmount
    rc=$?
  fi
  grep -q "closed in order" "$work/sim.log" || { cat "$work/sim.log"; fail "the drive did not close in order"; }
  [ $rc -eq 0 ] || { cat "$work/sim.log"; fail "qlmv_sim ended with $rc"; }
  grep -E "block FTL (start|stop)" "$work/sim.log" | tail -1
}
check_tree() {
  mount "$loop" "$fs" || fail "mount after restart $1"
  diff -r "$tree" "$fs/tree" || fail "tree differs after restart $1"
  umount "$fs" || fail "umount after restart $1"
  e2fsck -fn "$loop" >"$work/fsck.log" 2>&1 || { cat "$work/fsck.log"; fail "e2fsck after restart $1"; }
  echo "restart $1: tree identical, e2fsck clean"
}

start_export
mkfs.ext4 -q -F -E nodiscard "$loop" || fail "mkfs.ext4"
mount "$loop" "$fs" || fail "mount"
cp -a "$tree" "$fs/tree" || fail "copy in"
umount "$fs" || fail "umount"
stop_export unmount

start_export
check_tree 1
stop_export term

start_export
check_tree 2
stop_export unmount
