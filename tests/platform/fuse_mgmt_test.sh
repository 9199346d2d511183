#!/usr/bin/env bash
# The management ioctls of an exported drive, sent through its file by a
# program of the tests (identify, log pages, features, signed firmware
# download,
# the space ioctls, dataset management, capacity change, format), the same
# program without CAP_SYS_ADMIN refused where a command changes the drive,
# and qlm-filesize on files of an ext4 file system on the drive (through a
# loop device on the exported file) printing the physical sizes the drive
# answers; qlm-fsb keeps its reserved file on that file system and resizes
# it as the drive's free space changes (its system files under a test root;
# lsblk without udev names no file-system UUID, so a stand-in answers it). Skips (77) with a message where /dev/fuse, loop devices, root or
# the tools are missing.
#
#   fuse_mgmt_test.sh QLMV_SIM CLIENT QLM_FILESIZE QLM_FSB
set -uo pipefail
sim=$1
client=$2
filesize=$3
fsb=$4
. "$(dirname "$0")/fuse_lib.sh"
fuse_needs loop mkfs.ext4 mount umount dd openssl blkid
fuse_workdir mgmt
fsbpid=""
cleanup_extra() { [ -n "$fsbpid" ] && kill "$fsbpid" 2>/dev/null && wait "$fsbpid"; }

# A key pair for signed firmware images: the drive gets the public key, the
# test signs an image body with the private one (RSA PKCS #1 v1.5, SHA-256)
# and sends signature and body as one image.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/fw.key" 2>/dev/null || fail "key"
openssl pkey -in "$work/fw.key" -pubout -out "$work/fw.pub" || fail "public key"
head -c 300000 /dev/urandom >"$work/fw.body"
openssl dgst -sha256 -sign "$work/fw.key" -out "$work/fw.sig" "$work/fw.body" || fail "sign"
cat "$work/fw.sig" "$work/fw.body" >"$work/fw.img"

start_export() { fuse_start --card t0-small --size 192 --fw-key "$work/fw.pub"; }

start_export
file=$mnt/qlmv0

# The management ioctls; among them a capacity change that leaves the
# namespace three times the drive's physical capacity.
"$client" "$file" --user || fail "a caller without CAP_SYS_ADMIN"
"$client" "$file" --fw "$work/fw.img" || fail "the management ioctls"

# A file system on the grown namespace, which can promise more than the
# drive holds: qlm-filesize asks the drive for the physical size of each
# file through the loop device's backing file.
loop=$(losetup -f --show --direct-io=on "$file") || fail "losetup"
mkfs.ext4 -q -F -E nodiscard "$loop" || fail "mkfs.ext4"
mount "$loop" "$fs" || fail "mount"
head -c $((4 << 20)) /dev/urandom >"$fs/random.bin"
yes "the same line again and again" | head -c $((4 << 20)) >"$fs/text.txt"
sync
out=$("$filesize" "$fs/random.bin" "$fs/text.txt" 2>&1) || { echo "$out"; fail "qlm-filesize failed"; }
echo "$out"
phys() { echo "$out" | awk -v f="$1" '$5 == f { print $3 }'; }
pr=$(phys "$fs/random.bin")
pt=$(phys "$fs/text.txt")
[ -n "$pr" ] && [ -n "$pt" ] || fail "no size line for the files"
[ "$pr" -ge 4152360 ] || fail "random data does not compress: $pr"
[ "$pt" -gt 0 ] && [ "$pt" -lt $((1 << 20)) ] || fail "repeated text is stored compressed: $pt"
echo "qlm-filesize: the drive's physical sizes ($pr, $pt bytes)"
# qlm-fsb on the same mount: it finds the drive behind the loop device and
# keeps a reserved file that follows the drive's free space.
root=$work/root
mkdir -p "$root/etc/quillmere" "$root/run" "$root/dev/shm" "$root/tmp" "$root/bin"
ln -s /proc "$root/proc"
ln -s /sys "$root/sys"
ln -s "$loop" "$root$loop"
uuid=$(blkid -s UUID -o value "$loop") || fail "blkid"
cat >"$root/bin/lsblk" <<LSBLK
#!/bin/sh
echo "$uuid ${loop#/dev/} $(cat /sys/block/${loop#/dev/}/dev)"
LSBLK
chmod +x "$root/bin/lsblk"
PATH=$root/bin:$PATH QLM_TOOLS_ROOT=$root "$fsb" -D 7 -p /run/qlm-fsb.pid >"$work/fsb.log" 2>&1 &
fsbpid=$!
balancer=$fs/.qlm_reserved/balancer
for _ in $(seq 1 300); do
  grep -q "Adjust $balancer size" "$work/fsb.log" && break
  kill -0 "$fsbpid" 2>/dev/null || { cat "$work/fsb.log"; fail "qlm-fsb ended"; }
  sleep 0.1
done
grep -q "add $loop device" "$work/fsb.log" || { cat "$work/fsb.log"; fail "qlm-fsb did not take the drive"; }
[ -f "$balancer" ] || { cat "$work/fsb.log"; fail "no reserved file"; }
size0=$(stat -c %s "$balancer")
adjusts=$(grep -c "Adjust $balancer size" "$work/fsb.log")
head -c $((256 << 20)) /dev/urandom >"$fs/more.bin"
sync
for _ in $(seq 1 300); do
  [ "$(grep -c "Adjust $balancer size" "$work/fsb.log")" -gt "$adjusts" ] && break
  sleep 0.1
done
size1=$(stat -c %s "$balancer")
[ "$size1" != "$size0" ] || { tail -20 "$work/fsb.log"; fail "the reserved file did not follow the drive ($size0)"; }
echo "qlm-fsb: reserved file $size0 -> $size1 bytes as the drive filled"
kill "$fsbpid"
wait "$fsbpid"
fsbpid=""
rm -f "$fs/more.bin"

umount "$fs" || fail "umount"
losetup -d "$loop" || fail "losetup -d"
loop=""


fuse_unmount
rc=$?
[ $rc -eq 0 ] || fail "qlmv_sim ended with $rc"
echo "done"
