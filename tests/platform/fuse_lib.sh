# Shared by the export's script tests (sourced, after `sim` names qlmv_sim):
# the skips where the machine cannot export, a work directory that is always
# cleaned up, qlmv_sim started on the export and stopped in bounded time.
#
# Variables it keeps: work, mnt (the export), fs (a mount point for a file
# system on the drive), loop (a loop device on the drive's file), simpid.
# A script with more to undo defines cleanup_extra, run first at exit.

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; [ -f "${work:-}/sim.log" ] && tail -20 "$work/sim.log"; exit 1; }

# fuse_needs [loop] TOOL...: skips (77) unless root, /dev/fuse, loop devices
# (with "loop"), fusermount3 and each TOOL are there and qlmv_sim exports.
fuse_needs() {
  [ "$(id -u)" -eq 0 ] || skip "needs root for FUSE mounts and loop devices"
  [ -c /dev/fuse ] || skip "/dev/fuse is absent"
  if [ "${1:-}" = loop ]; then
    shift
    [ -e /dev/loop-control ] || skip "no loop devices (/dev/loop-control is absent)"
    set -- losetup "$@"
  fi
  local t help
  for t in fusermount3 "$@"; do
    command -v "$t" >/dev/null || skip "$t is not installed (scripts/deps.sh)"
  done
  # The whole help is read: a reader that stops early would close the pipe
  # under pipefail and the check would skip for the wrong reason.
  help=$("$sim" --help 2>&1)
  case $help in *--export*) ;; *) skip "qlmv_sim was built without FUSE" ;; esac
}

# fuse_workdir NAME: the work directory /tmp/qlm_NAME_*, removed at exit with
# everything mounted or started in it.
fuse_workdir() {
  work=$(mktemp -d "/tmp/qlm_$1_XXXXXX")
  mnt=$work/export
  fs=$work/fs
  mkdir -p "$mnt" "$fs"
  loop=""
  simpid=""
  trap fuse_cleanup EXIT
}

# The host memory a drive's start counts as free: the start refuses to load
# the map of a used drive below 3 GiB and the map's size, and what other
# jobs of a shared machine hold must not decide whether a test's drive
# starts (the drive itself needs far less).
FUSE_FREE_MEM_MIB=65536

# fuse_start ARG...: qlmv_sim on the export with ARG...; returns once the
# drive's file is there (within FUSE_WAIT seconds, default 60). Each start
# has a fresh $work/sim.log; earlier ones are kept in $work/sim.old.log.
fuse_start() {
  [ -f "$work/sim.log" ] && cat "$work/sim.log" >>"$work/sim.old.log"
  TMPDIR=$work "$sim" --export "$mnt" --free-mem "$FUSE_FREE_MEM_MIB" "$@" >"$work/sim.log" 2>&1 &
  simpid=$!
  local wait_s=${FUSE_WAIT:-60} _
  for _ in $(seq 1 $((wait_s * 10))); do
    [ -e "$mnt/qlmv0" ] && return 0
    kill -0 "$simpid" 2>/dev/null || fail "qlmv_sim ended before exporting"
    sleep 0.1
  done
  fail "no exported file after $wait_s s"
}

# fuse_wait_end: waits (FUSE_WAIT seconds at most, default 60) for qlmv_sim
# to end; its exit status, 124 when it did not end.
fuse_wait_end() {
  local wait_s=${FUSE_WAIT:-60} _ rc
  for _ in $(seq 1 $((wait_s * 10))); do
    kill -0 "$simpid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$simpid" 2>/dev/null; then
    echo "qlmv_sim did not end within $wait_s s"
    return 124
  fi
  wait "$simpid"
  rc=$?
  simpid=""
  return $rc
}

# fuse_unmount: the export unmounted (retried while a detached loop device or
# a closing reader still holds the drive's file) and qlmv_sim's end awaited;
# its exit status. SIGINT ends an export that cannot be unmounted.
fuse_unmount() {
  local _
  for _ in $(seq 1 300); do
    mountpoint -q "$mnt" || break
    fusermount3 -u "$mnt" 2>/dev/null && break
    sleep 0.1
  done
  if mountpoint -q "$mnt"; then
    [ -n "$simpid" ] && kill -INT "$simpid" 2>/dev/null
  fi
  [ -n "$simpid" ] || return 0
  fuse_wait_end
}

# QLM_FUSE_KEEP=<dir>: a script that fails leaves its logs (the drive's
# consoles, fio's) there; the images go with the work directory.
fuse_cleanup() {
  local rc=$?
  if [ "$rc" -ne 0 ] && [ -n "${QLM_FUSE_KEEP:-}" ] && [ -d "${work:-}" ]; then
    mkdir -p "$QLM_FUSE_KEEP" && cp "$work"/*.log "$QLM_FUSE_KEEP"/ 2>/dev/null
    echo "logs kept in $QLM_FUSE_KEEP"
  fi
  declare -F cleanup_extra >/dev/null && cleanup_extra
  mountpoint -q "$fs" && umount "$fs"
  [ -n "$loop" ] && losetup -d "$loop"
  if [ -n "$simpid" ] || mountpoint -q "$mnt"; then
    # A drive that hangs is cut off rather than left behind.
    if ! fuse_unmount >/dev/null && [ -n "$simpid" ]; then
      kill -9 "$simpid" 2>/dev/null
      wait "$simpid" 2>/dev/null
      fusermount3 -u "$mnt" 2>/dev/null
    fi
  fi
  rm -rf "$work"
}
