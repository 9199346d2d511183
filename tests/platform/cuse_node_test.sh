#!/usr/bin/env bash
# The drive's character node /dev/qlmv0, made through CUSE by an exporting
# qlmv_sim: the NVMe ioctls sent to it get the exported file's answers, with
# the same privilege checks; nvme-cli (where installed) reads the identify,
# SMART, error and firmware pages and a feature through it; the node goes away with the export. Skips (77)
# with a message where root, /dev/fuse or /dev/cuse are missing. Then the
# node alone (qlmv_sim --char-node, no block export): it answers, and goes
# away at SIGINT with the drive closed in order.
#
#   cuse_node_test.sh QLMV_SIM CLIENT
set -uo pipefail
sim=$1
client=$2
. "$(dirname "$0")/fuse_lib.sh"
fuse_needs
[ -c /dev/cuse ] || skip "/dev/cuse is absent (load the cuse module: modprobe cuse)"
[ -e /dev/qlmv0 ] && skip "/dev/qlmv0 exists already (another drive or export holds the name)"
fuse_workdir cuse
node=/dev/qlmv0

# wait_node: returns once qlmv_sim says it serves the node.
wait_node() {
  for _ in $(seq 1 $((${FUSE_WAIT:-60} * 10))); do
    grep -q "serving $node, the drive's character node" "$work/sim.log" && break
    grep -q "no character node" "$work/sim.log" && fail "qlmv_sim made no character node"
    kill -0 "$simpid" 2>/dev/null || fail "qlmv_sim ended before serving the node"
    sleep 0.1
  done
  [ -c "$node" ] || fail "$node is not a character device"
}

fuse_start --card t0-small --size 64
wait_node

"$client" "$node" "$mnt/qlmv0" || fail "the ioctls through the node"
"$client" "$node" "$mnt/qlmv0" --user || fail "the ioctls through the node without CAP_SYS_ADMIN"

if command -v nvme >/dev/null; then
  sn=$(nvme id-ctrl "$node" 2>&1) || { echo "$sn"; fail "nvme id-ctrl"; }
  echo "$sn" | grep -E '^sn +: +[^ ]' || fail "nvme id-ctrl prints no serial number"
  out=$(nvme smart-log "$node" 2>&1) || { echo "$out"; fail "nvme smart-log"; }
  echo "$out" | grep -i '^temperature' || fail "nvme smart-log prints no temperature"
  nvme id-ns -n 1 "$node" | grep -E '^nsze +: +0x[1-9a-f]' || fail "nvme id-ns prints no namespace size"
  nvme error-log "$node" >/dev/null || fail "nvme error-log"
  nvme fw-log "$node" | grep -E 'frs1 *: *' || fail "nvme fw-log prints no firmware revision"
  nvme get-feature -f 7 "$node" || fail "nvme get-feature"
else
  echo "nvme-cli is not installed (scripts/deps.sh): its checks are left out"
fi

fuse_unmount || fail "the export did not end in order"
[ -e "$node" ] && fail "$node is left after the export ended"

# The node alone.
cat "$work/sim.log" >>"$work/sim.old.log"
TMPDIR=$work "$sim" --char-node --card t0-small --size 64 --free-mem "$FUSE_FREE_MEM_MIB" >"$work/sim.log" 2>&1 &
simpid=$!
wait_node
"$client" "$node" "$node" || fail "the ioctls through the node alone"
if command -v nvme >/dev/null; then
  nvme id-ctrl "$node" >/dev/null || fail "nvme id-ctrl on the node alone"
fi
kill -INT "$simpid"
fuse_wait_end || fail "qlmv_sim --char-node did not end in order"
grep -q "closed in order" "$work/sim.log" || fail "the drive was not closed in order"
[ -e "$node" ] && fail "$node is left after qlmv_sim ended"
echo "the character node serves the drive's ioctls"
