#!/usr/bin/env bash
# The kill campaign's checker, on a file that stands in for the device: it
# passes what the writer left, and it names each fault of a device that did
# not keep it. The file is rolled back to a copy taken before the writer's
# second session (its overwrites read older versions, its first writes of a
# block read zeros, its trims of written blocks read their data again), and
# a block is overwritten with another LBA's block and one with bytes no
# write produced.
#
#   kill_writer_check_test.sh EXPORT_KILL_WRITER
set -uo pipefail
w=$1
work=$(mktemp -d /tmp/qlm_killcheck_XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
dev=$work/dev
log=$work/writer.log
truncate -s 64M "$dev" || fail "truncate"

# count CLASS OUTPUT: the checker's figure for CLASS.
count() { echo "$2" | grep "^FIGURES" | grep -oE " $1=[0-9]+" | cut -d= -f2; }

"$w" write "$dev" "$log" --ops 3000 --seed 7 >/dev/null || fail "the first writes"
out=$("$w" check "$dev" "$log" --settle) || { echo "$out"; fail "the check of what the writer left"; }
cp --sparse=always "$dev" "$work/before" || fail "cp"
"$w" write "$dev" "$log" --ops 3000 --seed 8 --trims 30 >/dev/null || fail "the second writes"
out=$("$w" check "$dev" "$log") || { echo "$out"; fail "the check after the second writes"; }
[ "$(count ok "$out")" -eq 16384 ] || { echo "$out"; fail "not every block checks"; }

out=$("$w" check "$work/before" "$log")
[ $? -eq 1 ] || { echo "$out"; fail "a rolled-back device passes"; }
for c in stale lost trim_undone; do
  [ "$(count "$c" "$out")" -gt 0 ] || { echo "$out"; fail "the rolled-back device shows no $c"; }
done

cp --sparse=always "$dev" "$work/bad" || fail "cp"
# Blocks 0-63 (the often-written first eighth) over 64-127, and one block of
# 0xff bytes.
dd if="$dev" of="$work/bad" bs=4096 count=64 seek=64 conv=notrunc status=none || fail "dd"
head -c 4096 /dev/zero | tr '\0' '\377' | dd of="$work/bad" bs=4096 seek=300 conv=notrunc status=none || fail "dd"
out=$("$w" check "$work/bad" "$log")
[ $? -eq 1 ] || { echo "$out"; fail "a device with foreign blocks passes"; }
[ "$(count wrong "$out")" -gt 0 ] || { echo "$out"; fail "another LBA's block is not WRONG"; }
[ "$(count garbled "$out")" -eq 1 ] || { echo "$out"; fail "the 0xff block is not the one GARBLED block"; }
echo "the checker passes the writer's device and names its stale, lost, undone, wrong and garbled blocks"
