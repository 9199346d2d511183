#!/usr/bin/env bash
# The namespaces of an exported drive: made and deleted with the Namespace
# Management command on the drive's file, each served as a file of its own
# beside it ("qld0n<id>"), with the size of the namespace; what one
# namespace's file holds at its edges never shows in another's; a namespace
# file open in one process is refused to a second one until the first lets
# go; a namespace is not made over data at the end of the drive's file; a
# Format NVM keeps the namespaces, and the next start serves them with what
# was written after it. Skips (77) with a message where /dev/fuse, root or
# the tools are missing.
#
#   fuse_ns_test.sh QLMV_SIM CLIENT
set -uo pipefail
sim=$1
client=$2
. "$(dirname "$0")/fuse_lib.sh"
fuse_needs dd cmp
fuse_workdir ns
cleanup_extra() { exec 3>&- 2>/dev/null; }
start() { fuse_start --card t0-small --image "$work/img" --size 1024; }
start
drive=$mnt/qlmv0
entry=$((256 << 11))   # sectors of a namespace entry (one map zone)

[ -e "$mnt/qld0n1" ] && fail "namespaces before any was made"
a=$("$client" "$drive" create $entry) || fail "create: $a"
b=$("$client" "$drive" create $entry) || fail "create: $b"
[ "$a" = 2 ] && [ "$b" = 3 ] || fail "identifiers $a $b"
ls "$mnt" | sort | tr '\n' ' ' | grep -q "qld0n1 qld0n2 qld0n3 qlmv0" || fail "files: $(ls "$mnt")"
[ "$(stat -c %s "$mnt/qld0n2")" = $((entry * 512)) ] || fail "size of qld0n2: $(stat -c %s "$mnt/qld0n2")"
[ "$(stat -c %s "$mnt/qld0n1")" = $((2 * entry * 512)) ] || fail "the default namespace did not give up two entries"
"$client" "$drive" create $((3 * entry)) >/dev/null && fail "more than the drive holds was made"

# A pattern at both edges of every namespace.
bytes=$((entry * 512))
for n in 1 2 3; do
  size=$(stat -c %s "$mnt/qld0n$n")
  head -c 65536 /dev/urandom >"$work/head$n"
  head -c 65536 /dev/urandom >"$work/tail$n"
  dd if="$work/head$n" of="$mnt/qld0n$n" bs=65536 count=1 conv=notrunc status=none || fail "write ns $n"
  dd if="$work/tail$n" of="$mnt/qld0n$n" bs=65536 seek=$((size / 65536 - 1)) count=1 conv=notrunc status=none ||
    fail "write ns $n end"
done
for n in 1 2 3; do
  size=$(stat -c %s "$mnt/qld0n$n")
  dd if="$mnt/qld0n$n" of="$work/rhead" bs=65536 count=1 status=none || fail "read ns $n"
  dd if="$mnt/qld0n$n" of="$work/rtail" bs=65536 skip=$((size / 65536 - 1)) count=1 status=none || fail "read ns $n end"
  cmp -s "$work/head$n" "$work/rhead" || fail "ns $n: its first bytes changed"
  cmp -s "$work/tail$n" "$work/rtail" || fail "ns $n: its last bytes changed"
done
echo "namespaces: edges of three namespaces read back, none in another's"

# One process at a time: this shell holds qld0n2, dd (another process) is
# refused; once the shell lets go, dd reads it.
exec 3<"$mnt/qld0n2" || fail "open"
dd if="$mnt/qld0n2" of=/dev/null bs=4096 count=1 status=none 2>"$work/dd.err" && fail "a second process opened a namespace in use"
grep -q "busy" "$work/dd.err" || fail "refused without EBUSY: $(cat "$work/dd.err")"
grep -q "qld0n2 refused to process" "$work/sim.log" || fail "the export did not say why"
exec 3<&-
dd if="$mnt/qld0n2" of=/dev/null bs=4096 count=1 status=none || fail "the namespace stayed held"
echo "namespaces: a namespace in use is refused to a second process"

"$client" "$drive" delete "$a" || fail "delete"
[ -e "$mnt/qld0n2" ] && fail "qld0n2 is still served"
c=$("$client" "$drive" create $entry) || fail "create again"
[ "$c" = 2 ] || fail "identifier $c"
dd if="$mnt/qld0n2" of="$work/z" bs=65536 count=1 status=none || fail "read the new namespace"
cmp -s "$work/z" <(head -c 65536 /dev/zero) || fail "a new namespace shows what the deleted one held"
echo "namespaces: deleted and made again, reading zeros"

# The next namespace would take the default namespace's last entry, which
# holds data written through the drive's file: refused, the data stays.
head -c 65536 /dev/urandom >"$work/dtail"
dd if="$work/dtail" of="$drive" bs=65536 seek=$((2 * bytes / 65536 - 1)) count=1 conv=notrunc status=none ||
  fail "write the drive's file"
out=$("$client" "$drive" create $entry) && fail "a namespace was made over the drive's data: $out"
grep -q "it would take sectors $entry to $((2 * entry - 1)) of namespace 1, which hold data" "$work/sim.log" ||
  fail "the export did not say which sectors hold data"
dd if="$drive" of="$work/rtail" bs=65536 skip=$((2 * bytes / 65536 - 1)) count=1 status=none || fail "read back"
cmp -s "$work/dtail" "$work/rtail" || fail "the drive's data changed"
[ -e "$mnt/qld0n4" ] && fail "qld0n4 is served"
echo "namespaces: a create over the drive's data is refused and changes nothing"

# Format NVM erases the namespaces' data and keeps them; what is written
# after it is what the next start serves.
"$client" "$drive" format || fail "format"
for n in 1 2 3; do [ -e "$mnt/qld0n$n" ] || fail "qld0n$n gone after the format"; done
dd if="$mnt/qld0n3" of="$work/z" bs=65536 count=1 status=none || fail "read after the format"
cmp -s "$work/z" <(head -c 65536 /dev/zero) || fail "the format left data in qld0n3"
dd if="$work/head3" of="$mnt/qld0n3" bs=65536 count=1 conv=notrunc status=none || fail "write after the format"
fuse_unmount || fail "qlmv_sim ended with $?"
start
for n in 1 2 3; do [ -e "$mnt/qld0n$n" ] || fail "qld0n$n gone after the format and a restart"; done
[ "$(stat -c %s "$mnt/qld0n3")" = $((entry * 512)) ] || fail "size of qld0n3 after the restart"
dd if="$mnt/qld0n3" of="$work/rhead" bs=65536 count=1 status=none || fail "read after the restart"
cmp -s "$work/head3" "$work/rhead" || fail "what was written after the format is gone"
echo "namespaces: kept by a format and served after the next start"
exit 0
