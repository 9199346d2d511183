#!/usr/bin/env bash
# The vendor debug commands of an exported drive, sent through its file by a
# program of the tests: the listing, switches set in one form and read in
# the other, refused arguments, the LBA translation of a written block; the
# same program without CAP_SYS_ADMIN refused. Skips (77) with a message
# where /dev/fuse or root is missing.
#
#   fuse_vu_test.sh QLMV_SIM CLIENT
set -uo pipefail
sim=$1
client=$2
skip() { echo "SKIP: $*"; exit 77; }

[ "$(id -u)" -eq 0 ] || skip "needs root for FUSE mounts"
[ -c /dev/fuse ] || skip "/dev/fuse is absent"
command -v fusermount3 >/dev/null || skip "fusermount3 is not installed (scripts/deps.sh)"
"$sim" --help | grep -- --export >/dev/null || skip "qlmv_sim was built without FUSE"

work=$(mktemp -d /tmp/qlm_vu_XXXXXX)
mnt=$work/export
mkdir -p "$mnt"
simpid=""
cleanup() {
  mountpoint -q "$mnt" && fusermount3 -u "$mnt"
  [ -n "$simpid" ] && wait "$simpid"
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -f "$work/sim.log" ] && tail -20 "$work/sim.log"; exit 1; }

TMPDIR=$work "$sim" --card t0-small --export "$mnt" --size 64 --vu >"$work/sim.log" 2>&1 &
simpid=$!
for _ in $(seq 1 600); do
  [ -e "$mnt/qlmv0" ] && break
  kill -0 "$simpid" 2>/dev/null || fail "qlmv_sim ended before exporting"
  sleep 0.1
done
[ -e "$mnt/qlmv0" ] || fail "no exported file after 60 s"

"$client" "$mnt/qlmv0" || fail "the vendor commands"
"$client" "$mnt/qlmv0" --user || fail "a caller without CAP_SYS_ADMIN"
echo "PASS"
