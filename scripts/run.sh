#!/usr/bin/env bash
# Builds the stack (Release, in build-release/) and runs a simulated
# compressing drive with the block FTL on it, its image a sparse file in out/:
#
# - where the machine can export it (root, /dev/fuse, loop devices, the
#   e2fsprogs), as a block device with a file system: mkfs.ext4, a copy of
#   the project's sources, compared; an orderly stop and start, the tree
#   compared and e2fsck clean; a power cut (kill -9 of the drive's process)
#   while a second copy is written, the start saying what it recovered, the
#   tree compared and e2fsck clean again;
# - elsewhere, the same in this process through the driver's bio entry (a
#   pattern written over the block device, read back after an orderly stop
#   and start, and after a power cut during the next write pass), saying why
#   it did not export.
#
# Each step prints its time, a step that takes longer than a few seconds its
# progress; the drive's console and kernel log, and the build's output, are
# kept in out/.
#
#   scripts/run.sh [--in-process]
#
# QLM_JOBS: parallel build jobs (default: the number of cores).
# QLM_RUN_SIZE_MIB: the block device's size in MiB (default 1024).
# QLM_RUN_CARD: the simulated card (default t0-small; qlmv_sim --help lists them).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
force_bio=0
case "${1:-}" in
'') ;;
--in-process) force_bio=1 ;;
-h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
*) echo "usage: $0 [--in-process]" >&2; exit 2 ;;
esac
jobs=${QLM_JOBS:-$(nproc)}
size_mib=${QLM_RUN_SIZE_MIB:-1024}
card=${QLM_RUN_CARD:-t0-small}
case "$jobs$size_mib" in *[!0-9]*) echo "run.sh: QLM_JOBS and QLM_RUN_SIZE_MIB take numbers" >&2; exit 2 ;; esac

out=$root/out
sim=$root/build-release/platform/qlmv_sim
img=$out/drive0.img
work=$out/run
mkdir -p "$out"

now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
die() { echo "run.sh: $*" >&2; exit 1; }

# step LABEL LOG CMD...: CMD with its output in LOG; a progress line (the
# time so far and LOG's last line) every few seconds while it runs; the
# label with its time once it ends. CMD's exit status.
step() {
    local label=$1 log=$2 t0 pid rc last next=3
    shift 2
    t0=$(now)
    "$@" >"$log" 2>&1 &
    pid=$!
    while kill -0 "$pid" 2>/dev/null; do
        if awk -v a="$t0" -v b="$(now)" -v n="$next" 'BEGIN { exit !(b - a >= n) }'; then
            last=$(tail -n 1 "$log" 2>/dev/null | tr -d '\r' | cut -c1-70)
            echo "  ... $label: $(secs "$t0") s${last:+, $last}"
            next=$((next + 5))
        fi
        sleep 0.2
    done
    rc=0
    wait "$pid" || rc=$?
    if [ "$rc" -eq 0 ]; then
        echo "$label: $(secs "$t0") s"
    else
        echo "$label: FAILED after $(secs "$t0") s (exit $rc); the last lines of $log:"
        tail -n 15 "$log" | sed 's/^/    /'
    fi
    return "$rc"
}

# timed LABEL CMD...: CMD in this shell (it may set variables), then the
# label with its time.
timed() {
    local label=$1 t0
    shift
    t0=$(now)
    "$@"
    echo "$label: $(secs "$t0") s"
}

build() {
    scripts/deps.sh
    cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQLM_TESTS=OFF -DQLM_BENCH=OFF
    cmake --build build-release -j "$jobs"
}
step "build (Release, $jobs jobs, build-release/)" "$out/build.log" build || exit 1

# The drive's console lines a person reads (not its kernel log's).
console() { grep -v '^qlm\[' "$1" | grep -E "$2" | sed 's/^/    /' || true; }

# Why the drive cannot be exported here (empty when it can).
why_no_export() {
    [ "$force_bio" -eq 0 ] || { echo "--in-process was asked for"; return; }
    [ "$(id -u)" -eq 0 ] || { echo "FUSE mounts and loop devices need root"; return; }
    [ -c /dev/fuse ] || { echo "/dev/fuse is absent"; return; }
    [ -e /dev/loop-control ] || { echo "there are no loop devices (/dev/loop-control is absent)"; return; }
    local t
    for t in fusermount3 losetup mkfs.ext4 e2fsck mount umount mountpoint; do
        command -v "$t" >/dev/null || { echo "$t is not installed"; return; }
    done
    "$sim" --help 2>&1 | grep -q -- --export || { echo "qlmv_sim was built without FUSE (libfuse3-dev)"; return; }
}
reason=$(why_no_export)

rm -rf "$work"
rm -f "$img" "$img".*
mkdir -p "$work"
echo "drive: a simulated compressing NVMe drive ($card card) with the block FTL on the host; image $img (sparse)"

# --- the export: a file system on the drive --------------------------------------------------------------------
if [ -z "$reason" ]; then
    mnt=$work/export
    fs=$work/fs
    tree=$work/tree
    mkdir -p "$mnt" "$fs" "$tree"
    simpid="" loop="" writer=""
    cleanup() {
        [ -n "$writer" ] && kill -9 "$writer" 2>/dev/null
        mountpoint -q "$fs" && umount -l "$fs"
        [ -n "$loop" ] && losetup -d "$loop" 2>/dev/null
        if [ -n "$simpid" ]; then
            kill -TERM "$simpid" 2>/dev/null
            wait "$simpid" 2>/dev/null
        fi
        mountpoint -q "$mnt" && { fusermount3 -u "$mnt" 2>/dev/null || fusermount3 -uz "$mnt"; }
        rm -rf "$tree" "$fs"
    }
    trap cleanup EXIT
    # The tree the file system holds: the project's sources.
    cp -a rvn_lib platform include tools docs "$tree"/
    files=$(find "$tree" -type f | wc -l)
    tree_mib=$(du -sm "$tree" | cut -f1)
    echo "export: as a block device with ext4 on it (a loop device on the FUSE file $mnt/qlmv0)"

    n=0
    start_drive() {
        n=$((n + 1))
        console_log=$out/console.$n.log
        "$sim" --image "$img" --logdir "$out" --card "$card" --size "$size_mib" --export "$mnt" --wait 120 \
            >"$console_log" 2>&1 &
        simpid=$!
        until [ -e "$mnt/qlmv0" ]; do
            kill -0 "$simpid" 2>/dev/null || { cat "$console_log"; die "the drive ended before it exported"; }
            sleep 0.1
        done
        loop=$(losetup -f --show --direct-io=on "$mnt/qlmv0" 2>/dev/null || losetup -f --show "$mnt/qlmv0")
    }
    stop_drive() {
        losetup -d "$loop"
        loop=""
        until fusermount3 -u "$mnt" 2>/dev/null; do
            kill -0 "$simpid" 2>/dev/null || break
            sleep 0.1
        done
        wait "$simpid"
        simpid=""
        grep -q "closed in order" "$console_log" || die "the drive did not close in order ($console_log)"
    }
    compare() {
        mount "$loop" "$fs"
        diff -r "$tree" "$fs/tree" >"$work/diff.log" || die "the tree differs: $work/diff.log"
        local copies=0 c
        for c in "$fs"/copy*; do
            [ -d "$c" ] || continue
            [ "$c" = "$fs/copy.cut" ] && continue
            diff -r "$tree" "$c" >"$work/diff.log" || die "$c differs: $work/diff.log"
            copies=$((copies + 1))
        done
        umount "$fs"
        e2fsck -fn "$loop" >"$work/fsck.log" 2>&1 || die "e2fsck does not find the file system clean: $work/fsck.log"
        [ "$copies" -ge "$1" ] || die "$(( $1 - copies )) of the $1 copies synced before the power cut are missing after it"
        local also=""
        [ "$copies" -eq 0 ] || also=", and the copies synced before the power cut: $copies"
        echo "    tree identical ($files files, $tree_mib MiB$also), e2fsck clean"
    }
    space() { console "$console_log" "holds .* of data"; }

    fill() {
        mkfs.ext4 -q -F -E nodiscard "$loop"
        mount "$loop" "$fs"
        cp -a "$tree" "$fs/tree"
        sync -f "$fs"
        diff -r "$tree" "$fs/tree"
        umount "$fs"
    }

    timed "start a new drive, export it" start_drive
    console "$console_log" "ready after|block device of"
    step "mkfs.ext4, mount, copy the tree in ($files files, $tree_mib MiB), compare" "$work/step.log" fill
    timed "orderly stop" stop_drive
    console "$console_log" "holds .* of data|closed in order"

    timed "start after the orderly stop" start_drive
    console "$console_log" "block FTL started|block device of"
    compare 0

    # A second copy, then more: the power is cut once the first has reached
    # the drive (synced), while the next is being written.
    echo "power cut: kill -9 of the drive while copies of the tree are written"
    mount "$loop" "$fs"
    (
        i=1
        while :; do
            cp -a "$tree" "$fs/copy.cut" && sync -f "$fs" && mv "$fs/copy.cut" "$fs/copy$i" && sync -f "$fs" || exit 0
            echo "$i" >"$work/synced"
            i=$((i + 1))
        done
    ) >/dev/null 2>&1 &
    writer=$!
    t0=$(now)
    until [ -s "$work/synced" ]; do
        kill -0 "$writer" 2>/dev/null || die "the writer ended before a copy reached the drive"
        sleep 0.05
    done
    kill -9 "$simpid"
    wait "$simpid" 2>/dev/null || true
    simpid=""
    wait "$writer" 2>/dev/null || true
    writer=""
    echo "power cut: $(secs "$t0") s after the writes began, $(cat "$work/synced") copy synced, the next in flight"
    umount -l "$fs" 2>/dev/null || true
    losetup -d "$loop" 2>/dev/null || true
    loop=""
    fusermount3 -u "$mnt" 2>/dev/null || fusermount3 -uz "$mnt"

    timed "start after the power cut" start_drive
    console "$console_log" "power cut|block FTL started|block device of|data-loss"
    grep -q "came up after a power loss" "$console_log" || die "the start did not find the power cut ($console_log)"
    ! grep -q "in data-loss mode" "$console_log" || die "the start after the power cut lost data ($console_log)"
    # The file system replays its journal on the mount; the copy the cut
    # interrupted goes, the synced ones stay.
    mount "$loop" "$fs"
    rm -rf "$fs/copy.cut"
    umount "$fs"
    compare "$(cat "$work/synced")"
    timed "orderly stop" stop_drive
    space
    trap - EXIT
    cleanup
    echo "outcome: the file system on the drive survived an orderly restart and a power cut; logs in $out/"
    exit 0
fi

# --- in process: the driver's bio entry ------------------------------------------------------------------------
echo "in process, through the driver's bio entry: no export, since $reason"
bio() {
    "$sim" --image "$img" --logdir "$out" --card "$card" --size "$size_mib" "$@"
}
console_log=$out/console.1.log
step "start a new drive, write generation 1 over the block device and read it back" "$out/console.1.log" \
    bio --bio-write 1 || exit 1
console "$console_log" "ready after|block device of|^bio: wrote|holds .* of data|closed in order"
console_log=$out/console.2.log
step "start after the orderly stop, read the block device back" "$out/console.2.log" bio --bio-check 1 || exit 1
console "$console_log" "block FTL started|block device of|^bio: all|closed in order"

echo "power cut: kill -9 of the drive while generation 2 is written"
console_log=$out/console.3.log
t0=$(now)
"$sim" --image "$img" --logdir "$out" --card "$card" --size "$size_mib" --bio-write 2 >"$console_log" 2>&1 &
pid=$!
until grep -q "generation 2 acknowledged" "$console_log"; do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.01
done
kill -9 "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
grep -q "^bio: wrote generation 2" "$console_log" && die "the write pass ended before the cut (a larger QLM_RUN_SIZE_MIB)"
acked=$(grep -oE "generation 2 acknowledged through LBA [0-9]+" "$console_log" | tail -n 1 | grep -oE "[0-9]+$" || true)
echo "power cut: $(secs "$t0") s after the pass began, acknowledged through LBA ${acked:-(none)}"
console_log=$out/console.4.log
step "start after the power cut, read the block device back" "$out/console.4.log" \
    bio --bio-check 2 --bio-acked "${acked:-none}" || exit 1
console "$console_log" "power cut|block FTL started|block device of|data-loss|^bio: all|holds .* of data|closed in order"
grep -q "came up after a power loss" "$console_log" || die "the start did not find the power cut ($console_log)"
echo "outcome: every acknowledged block held across an orderly restart and a power cut; logs in $out/"
