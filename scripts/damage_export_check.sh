#!/usr/bin/env bash
# A damaged export, as a user meets it: qlmv_sim exports a new drive through
# FUSE, a loop device (direct I/O) sits on the exported file, a file system
# (xfs, or ext4) is made on it and filled (a copy of the project's sources
# and seeded files, some of random bytes, some compressible), and the md5 of
# every MiB of the device is recorded. The drive is stopped in order, and
# its image (sparse) is damaged where it holds data: 48 pieces of 64 KiB of
# random bytes spread over the middle third of the image's data extents
# (found with SEEK_DATA/SEEK_HOLE), and 4 MiB over one data extent. Then
# three starts with the same command, each printed as one line: the drive
# came up (after which stop, with the drive's own words) or failed (exit
# status and the drive's reason). After each start that comes up, the
# device is read back 1 MiB at a time (dd iflag=direct) and every MiB counted
# good (its recorded md5), EIO, or wrong (other bytes without an error); the
# drive is then stopped in order.
#
#   scripts/damage_export_check.sh [-s SEED] [--fs xfs|ext4] [--sim QLMV_SIM]
#                                  [--size MIB] [--card NAME] [--keep DIR] [--no-damage]
#
# SEED (default: taken from the clock and printed) fixes the files written,
# the damaged places and the random bytes; SIZE (default 2048) is the
# export's size, CARD (default t0-small) the simulated card; qlmv_sim is
# taken as given, else from build-release, build-rel or build-asan beside
# this script's directory (nothing is built). --keep DIR keeps the damaged
# image, the drive's logs and the device's bytes before the damage
# (device.before, sparse) there when the check fails; --no-damage leaves the
# image as it is (the same starts and checks over an undamaged drive).
#
# It fails when any MiB reads back different without an error, when a start
# that failed says the drive closed in order, when a start after one that
# came up does not come up, or when a start after a failed one neither gives
# the same answer nor comes up (a rebuild). Skips (77) where root, /dev/fuse,
# loop devices, fusermount3 or the file system's tools are missing
# (scripts/deps.sh installs them).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")

usage() {
  echo "usage: $0 [-s SEED] [--fs xfs|ext4] [--sim QLMV_SIM] [--size MIB] [--card NAME] [--keep DIR] [--no-damage]" >&2
  exit 2
}
is_num() { case $1 in '' | *[!0-9]*) return 1 ;; *) return 0 ;; esac; }

seed=""
fstype=xfs
sim=""
size_mib=2048
card=t0-small
keep_dir=""
damage=1
while [ $# -gt 0 ]; do
  case $1 in
    -s) [ $# -ge 2 ] || usage; seed=$2; shift 2 ;;
    --fs) [ $# -ge 2 ] || usage; fstype=$2; shift 2 ;;
    --sim) [ $# -ge 2 ] || usage; sim=$2; shift 2 ;;
    --size) [ $# -ge 2 ] || usage; size_mib=$2; shift 2 ;;
    --card) [ $# -ge 2 ] || usage; card=$2; shift 2 ;;
    --keep) [ $# -ge 2 ] || usage; keep_dir=$2; shift 2 ;;
    --no-damage) damage=0; shift ;;
    -h | --help) sed -n '2,/^set -uo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) usage ;;
  esac
done
[ -n "$seed" ] || seed=$(($(date +%s) % 1000000000))
is_num "$seed" && is_num "$size_mib" && [ "$size_mib" -ge 64 ] || usage
case $fstype in xfs) mkfs=(mkfs.xfs -q -f -K) ;; ext4) mkfs=(mkfs.ext4 -q -F -E nodiscard) ;; *) usage ;; esac
case $card in t0-small | t0-bench | t5-small | t5-bench) ;; *) usage ;; esac
if [ -z "$sim" ]; then
  for d in build-release build-rel build-asan; do
    [ -x "$top/$d/platform/qlmv_sim" ] && { sim=$top/$d/platform/qlmv_sim; break; }
  done
  [ -n "$sim" ] || { echo "no qlmv_sim: build it (scripts/run.sh) or give --sim" >&2; exit 2; }
fi
[ -x "$sim" ] || usage

. "$top/tests/platform/fuse_lib.sh"
fuse_needs loop "${mkfs[0]}" mount umount dd md5sum python3
fuse_workdir dmgexport
FUSE_WAIT=120
img=$work/drive.img
sums=$work/md5.list
faults=0

# A failed check keeps the damaged image and the logs where --keep says.
cleanup_extra() {
  mountpoint -q "$fs" && umount "$fs"
  if [ "$faults" -ne 0 ] && [ -n "$keep_dir" ]; then
    mkdir -p "$keep_dir" && cp -a --sparse=always "$work"/drive.img* "$work"/*.log "$work"/*.list "$work"/read.* \
      "$work"/device.before "$keep_dir"/ 2>/dev/null
    echo "kept in $keep_dir: the damaged image, the drive's logs, the damaged places (damage.list)," \
      "the md5 lists (md5.list, read.N) and the device before the damage (device.before)"
  fi
}

# The drive's command, the same for every start.
sim_args=(--image "$img" --card "$card" --size "$size_mib" --wait 120)

# start_drive: qlmv_sim on the export; 0 once its file is there (the loop
# device set up), 1 when qlmv_sim ended first (its status in start_rc).
start_drive() {
  [ -f "$work/sim.log" ] && cat "$work/sim.log" >>"$work/sim.old.log"
  TMPDIR=$work taskset -c 2-14 "$sim" --export "$mnt" --free-mem "$FUSE_FREE_MEM_MIB" "${sim_args[@]}" \
    >"$work/sim.log" 2>&1 &
  simpid=$!
  start_rc=""
  local _
  for _ in $(seq 1 $((FUSE_WAIT * 10))); do
    if [ -e "$mnt/qlmv0" ]; then
      loop=$(losetup -f --show --direct-io=on "$mnt/qlmv0") || fail "losetup of the export"
      return 0
    fi
    if ! kill -0 "$simpid" 2>/dev/null; then
      wait "$simpid"
      start_rc=$?
      simpid=""
      mountpoint -q "$mnt" && fusermount3 -u "$mnt"
      return 1
    fi
    sleep 0.1
  done
  fail "no exported file after $FUSE_WAIT s"
}

# stop_drive: the loop device detached, the export unmounted, the drive's
# close awaited (its status in stop_rc).
stop_drive() {
  losetup -d "$loop" || fail "losetup -d"
  loop=""
  fuse_unmount
  stop_rc=$?
}

# The drive's console lines that tell a start's outcome (or, with "stop",
# its close), on one line, the times left out.
said() {
  local what="ready after|block FTL started|came up|new drive|data-loss|rebuil|refus|did not|failed|cannot|lost|error|not ready|closed"
  [ "${1:-}" = stop ] && what="closed|saved|data-loss"
  grep -v '^qlm\[' "$work/sim.log" | grep -v -E "no character node|^/dev/qlmv0: (attached|ready after|block FTL st)" \
    | grep -E "$what" | sed 's/^ *//; s/^\/dev\/qlmv0: //; s/ in [0-9.]* s\b//g; s/ after [0-9.]* s\b//g; s/ (size kept in [^)]*)//' \
    | paste -sd '|' | sed 's/|/; /g' | cut -c1-600
}

# read_back LIST: every MiB of the loop device read (direct I/O) and its md5
# written to LIST, "EIO" for a MiB whose read failed.
read_back() {
  local i n=$size_mib
  : >"$1"
  for ((i = 0; i < n; i++)); do
    if dd if="$loop" of="$work/mib" bs=1M skip="$i" count=1 iflag=direct status=none 2>/dev/null; then
      md5sum <"$work/mib" | cut -d' ' -f1 >>"$1"
    else
      echo EIO >>"$1"
    fi
  done
  rm -f "$work/mib"
}

echo "damaged export: seed $seed, $fstype on a $size_mib MiB export, card $card, $sim"

# --- a new drive, the file system filled, every MiB's md5 -------------------------------------------
start_drive || { cat "$work/sim.log"; fail "the new drive did not come up (exit $start_rc)"; }
"${mkfs[@]}" "$loop" >"$work/mkfs.log" 2>&1 || { cat "$work/mkfs.log"; fail "${mkfs[0]}"; }
mount "$loop" "$fs" || fail "mount of the new $fstype"
mkdir -p "$fs/tree" && cp -a "$top/rvn_lib" "$top/platform" "$top/include" "$top/docs" "$fs/tree/" || fail "copy of the sources"
# Seeded files: random bytes (they do not compress) and repeated text with
# random words in it (it compresses), about a fifth of the device.
python3 - "$fs/files" "$seed" "$((size_mib / 5))" <<'EOF' || fail "the seeded files"
import os, random, sys
d, seed, mib = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(seed)
os.makedirs(d, exist_ok=True)
written, k = 0, 0
while written < mib << 20:
    size = rng.randint(1, 16) << 20 if rng.random() < 0.3 else rng.randint(1, 256) << 10
    if rng.random() < 0.5:
        data = rng.randbytes(size)
    else:
        words = [rng.randbytes(rng.randint(2, 9)).hex() for _ in range(64)]
        data = (" ".join(rng.choice(words) for _ in range(size // 8)) + "\n").encode()[:size]
    with open(os.path.join(d, "f%05d" % k), "wb") as f:
        f.write(data)
    written += size
    k += 1
print("%d files, %d MiB" % (k, written >> 20))
EOF
umount "$fs" || fail "umount"
read_back "$sums"
grep -q EIO "$sums" && fail "the new drive failed reads: $(grep -c EIO "$sums") MiB"
[ -n "$keep_dir" ] && { dd if="$loop" of="$work/device.before" bs=1M iflag=direct conv=sparse status=none || fail "copy of the device"; }
stop_drive
grep -q "closed in order" "$work/sim.log" || { cat "$work/sim.log"; fail "the new drive did not close in order (exit $stop_rc)"; }
echo "written: $fstype with the sources and seeded files; md5 of $size_mib MiB recorded; $(grep -v '^qlm\[' "$work/sim.log" | grep -E "holds .* of data" | sed 's/^ *//')"

# --- the damage ------------------------------------------------------------------------------------
[ "$damage" -eq 1 ] || echo "damage: none (--no-damage)"
[ "$damage" -eq 0 ] || python3 - "$img" "$seed" >"$work/damage.list" <<'EOF' || fail "the damage"
import os, random, sys
path, seed = sys.argv[1], int(sys.argv[2])
rng = random.Random(seed * 7919 + 1)
fd = os.open(path, os.O_RDWR)
end = os.fstat(fd).st_size
extents, pos = [], 0
while pos < end:
    try:
        start = os.lseek(fd, pos, os.SEEK_DATA)
    except OSError:
        break
    stop = os.lseek(fd, start, os.SEEK_HOLE)
    extents.append((start, stop))
    pos = stop
total = sum(b - a for a, b in extents)
piece = 64 << 10
def file_offset(k):  # the k-th byte of the data, as a file offset, and its extent's end
    for a, b in extents:
        if k < b - a:
            return a + k, b
        k -= b - a
    raise ValueError(k)
print("image: %d bytes, %d data extents, %d bytes of data" % (end, len(extents), total))
for _ in range(48):
    for _ in range(100):
        off, stop = file_offset(rng.randrange(total // 3, 2 * total // 3))
        if off + piece <= stop:
            break
    n = min(piece, stop - off)
    os.pwrite(fd, rng.randbytes(n), off)
    print("piece %d bytes at %d" % (n, off))
big = [e for e in extents if e[1] - e[0] >= 4 << 20]
a, b = rng.choice(big) if big else max(extents, key=lambda e: e[1] - e[0])
n = min(4 << 20, b - a)
off = a + rng.randrange(0, b - a - n + 1)
os.pwrite(fd, rng.randbytes(n), off)
print("extent %d bytes at %d (extent %d..%d)" % (n, off, a, b))
os.fsync(fd)
os.close(fd)
EOF
[ "$damage" -eq 0 ] || echo "damage: $(head -1 "$work/damage.list"); 48 pieces of 64 KiB in the middle third of the data; $(tail -1 "$work/damage.list")"

# --- three starts with the same command -------------------------------------------------------------
prev="" prev_up=0
for n in 1 2 3; do
  if start_drive; then
    # A drive in data-loss mode refuses its reads: they count as EIO.
    read_back "$work/read.$n"
    counts=$(paste -d' ' "$sums" "$work/read.$n" | awk '$2 == "EIO" { e++; next } $1 == $2 { g++; next } { w++ }
      END { printf "%d %d %d", g, e, w }')
    read -r good eio wrong <<<"$counts"
    line=$(said)
    stop_drive
    echo "start $n: came up: $line; read back: $good MiB good, $eio EIO, $wrong wrong; stop (exit $stop_rc): $(said stop)"
    if [ "$wrong" -ne 0 ]; then
      echo "  FAULT: $wrong MiB read back different without an error (MiBs: $(paste -d' ' "$sums" "$work/read.$n" |
        awk '$2 != "EIO" && $1 != $2 { printf "%s%d", s, NR - 1; s = "," }' | cut -c1-300))"
      faults=$((faults + 1))
    fi
    prev="" prev_up=1
  else
    line=$(said)
    echo "start $n: failed (exit $start_rc): $line"
    if grep -v '^qlm\[' "$work/sim.log" | grep -q "closed in order"; then
      echo "  FAULT: a start that failed says the drive closed in order"
      faults=$((faults + 1))
    fi
    if [ "$prev_up" -eq 1 ]; then
      echo "  FAULT: the start after one that came up failed"
      faults=$((faults + 1))
    elif [ -n "$prev" ] && [ "$line" != "$prev" ]; then
      echo "  FAULT: a start after a failed one gave another answer and no rebuild (before: $prev)"
      faults=$((faults + 1))
    fi
    prev=$line prev_up=0
  fi
done
if [ "$faults" -ne 0 ]; then
  echo "FAIL: $faults fault(s); to repeat: $0 -s $seed --fs $fstype --size $size_mib --card $card --sim $sim"
  exit 1
fi
echo "PASS: seed $seed: no MiB read back different without an error, and the starts agreed"
