#!/usr/bin/env bash
# The key-value SDK on the namespaces of an exported drive: namespaces 2 and
# 3 are made (1 keeps the rest, room for one key-value block) and patterns
# written at their edges; an application appends to a block of namespace 1
# and exits, the next finds the block whole, reads it back and frees it;
# an application killed after its appends (a power cut of the application)
# leaves every acknowledged byte, also with a stream of the SDK's
# one-namespace mode; a namespace in use is refused to a second
# application; the SDK's example program runs. The other namespaces keep
# their bytes.
# With RESTART=1 the drive also stops and starts from its image between the
# first two applications: the namespaces come back with their sizes and
# bytes. Skips (77) with a message where /dev/fuse, root or the tools are
# missing.
#
#   fuse_kv_test.sh QLMV_SIM NS_CLIENT KV_CLIENT EXAMPLE
set -uo pipefail
sim=$1
nsc=$2
kvc=$3
example=$4
. "$(dirname "$0")/fuse_lib.sh"
fuse_needs dd cmp
fuse_workdir kv
cleanup_extra() { exec 3<&- 2>/dev/null; }
# A stop is an unmount: the drive then closes in order.
start() { fuse_start --card t0-small --image "$work/img" --size 15360; }
unmount() { fuse_unmount || fail "qlmv_sim ended with $?"; }

start
entry=$((256 << 11))   # sectors of a namespace entry
for want in 2 3; do
  id=$("$nsc" "$mnt/qlmv0" create $entry) || fail "create: $id"
  [ "$id" = $want ] || fail "identifier $id"
done
size1=$(stat -c %s "$mnt/qld0n1")
for n in 2 3; do
  head -c 65536 /dev/urandom >"$work/head$n"
  head -c 65536 /dev/urandom >"$work/tail$n"
  dd if="$work/head$n" of="$mnt/qld0n$n" bs=65536 count=1 conv=notrunc status=none || fail "write ns $n"
  dd if="$work/tail$n" of="$mnt/qld0n$n" bs=65536 seek=$((entry * 512 / 65536 - 1)) count=1 conv=notrunc \
    status=none || fail "write ns $n end"
done
check_ns() {
  [ "$(ls "$mnt" | sort | tr '\n' ' ')" = "qld0n1 qld0n2 qld0n3 qlmv0 " ] || fail "files: $(ls "$mnt")"
  [ "$(stat -c %s "$mnt/qld0n1")" = "$size1" ] || fail "namespace 1 changed its size"
  for n in 2 3; do
    [ "$(stat -c %s "$mnt/qld0n$n")" = $((entry * 512)) ] || fail "namespace $n changed its size"
    dd if="$mnt/qld0n$n" of="$work/rhead" bs=65536 count=1 status=none || fail "read ns $n"
    dd if="$mnt/qld0n$n" of="$work/rtail" bs=65536 skip=$((entry * 512 / 65536 - 1)) count=1 status=none ||
      fail "read ns $n end"
    cmp -s "$work/head$n" "$work/rhead" || fail "ns $n: its first bytes changed"
    cmp -s "$work/tail$n" "$work/rtail" || fail "ns $n: its last bytes changed"
  done
}
QLM_DEV_DIR=$mnt "$kvc" write 1 70001 exit >"$work/kv.log" 2>&1 || { cat "$work/kv.log"; fail "appends"; }
if [ "${RESTART:-0}" = 1 ]; then
  unmount
  start
  grep -q "came up after an orderly stop" "$work/sim.log" || fail "the drive did not come up from its stop"
  check_ns
  echo "namespaces: tables and bytes back after a stop and start"
fi
QLM_DEV_DIR=$mnt "$kvc" check 1 70001 >"$work/kv.log" 2>&1 || { cat "$work/kv.log"; fail "block in the next run"; }
grep -q "failed" "$work/kv.log" && { cat "$work/kv.log"; fail "a call of the SDK failed"; }
echo "key-value: a block appended by an application that exited reads back in the next"

QLM_DEV_DIR=$mnt "$kvc" write 2 50003 kill >"$work/kv.log" 2>&1
grep -q "50003 bytes appended" "$work/kv.log" || { cat "$work/kv.log"; fail "appends before the kill"; }
QLM_DEV_DIR=$mnt "$kvc" check 2 50003 >"$work/kv.log" 2>&1 || { cat "$work/kv.log"; fail "block after the kill"; }
echo "key-value: a killed application's acknowledged appends read back"
for how in exit kill; do
  KV_MODE2=1 QLM_DEV_DIR=$mnt "$kvc" write 4 30001 $how >"$work/kv.log" 2>&1
  grep -q "30001 bytes appended" "$work/kv.log" || { cat "$work/kv.log"; fail "stream appends ($how)"; }
  KV_MODE2=1 QLM_DEV_DIR=$mnt "$kvc" check 4 30001 >"$work/kv.log" 2>&1 ||
    { cat "$work/kv.log"; fail "stream block after an application's $how"; }
done
echo "key-value: the same with a stream of the one-namespace mode"
# A namespace in use by another process is refused to the SDK, which says why.
exec 3<"$mnt/qld0n1" || fail "open"
QLM_DEV_DIR=$mnt "$kvc" write 3 100 exit >"$work/kv.log" 2>&1 && fail "a second process used a namespace in use"
grep -q "qld0n1 is in use by another process" "$work/kv.log" || { cat "$work/kv.log"; fail "refused without saying why"; }
exec 3<&-
echo "key-value: a namespace in use is refused to a second process"
QLM_DEV_DIR=$mnt "$example" >"$work/kv.log" 2>&1 || { cat "$work/kv.log"; fail "the SDK's example"; }
grep -q "block 0 of 4194304 bytes: 5000 written" "$work/kv.log" || { cat "$work/kv.log"; fail "the example's block"; }
echo "key-value: the SDK's example runs on the drive's namespace"
check_ns
echo "namespaces: the key-value blocks stayed inside namespace 1"
exit 0
