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
. "$(dirname "$0")/fuse_lib.sh"
fuse_needs
fuse_workdir vu
fuse_start --card t0-small --size 64 --vu

"$client" "$mnt/qlmv0" || fail "the vendor commands"
"$client" "$mnt/qlmv0" --user || fail "a caller without CAP_SYS_ADMIN"
echo "PASS"
