#!/usr/bin/env bash
# 4 KiB random write and read IOPS, 1 and 8 jobs, of the drive's host I/O:
#  (a) in process at the driver's bio entry (bench_host_io), beside the
#      kernel's zram driven by fio;
#  (b) through the FUSE export and a loop device with fio, beside a null FUSE
#      device of the same shape (the export's own ceiling) and zram;
# and the ratios. Run as root from the repository; BUILD (default build-test)
# holds qlmv_sim and bench_host_io (a build without sanitizers measures the
# code, an ASan build mostly the sanitizer).
#
#   bench/bench_host_io.sh [BUILD]
set -uo pipefail
build=${1:-build-test}
sim=$build/platform/qlmv_sim
inproc=$build/bench/bench_host_io
size_mib=64
runtime=3

declare -A iops
work=$(mktemp -d)
loop=""
simpid=""
zdev=""
cleanup() {
  [ -n "$loop" ] && losetup -d "$loop" 2>/dev/null
  mountpoint -q "$work/m" && fusermount3 -u "$work/m"
  [ -n "$simpid" ] && wait "$simpid" 2>/dev/null
  [ -n "$zdev" ] && zramctl --reset "$zdev" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# fio IOPS of one job file line: DEV RW JOBS
fio_iops() {
  local dev=$1 rw=$2 jobs=$3
  # Compressible data: without garbage collection the drive takes a few MiB
  # of stored data in its life.
  fio --name=b --filename="$dev" --direct=1 --ioengine=psync --bs=4k --rw="$rw" --numjobs="$jobs" \
      --buffer_compress_percentage=80 --refill_buffers \
      --size="${size_mib}M" --time_based --runtime="$runtime" --group_reporting --output-format=json 2>/dev/null |
    python3 -c 'import json,sys; j=json.load(sys.stdin)["jobs"][0]; print(int(j["write"]["iops"]+j["read"]["iops"]))'
}

fio_set() {  # NAME DEV
  for rw in randwrite randread; do
    for jobs in 1 8; do
      iops[$1.$rw.$jobs]=$(fio_iops "$2" "$rw" "$jobs" || echo 0)
    done
  done
}

# (a) in process.
if [ -x "$inproc" ]; then
  "$inproc" --benchmark_format=csv 2>/dev/null >"$work/inproc.csv"
  while IFS=, read -r name _ _ _ _ _ items _; do
    name=${name//\"/}
    case $name in
      BM_RandWrite4k*threads:1) iops[inproc.randwrite.1]=${items%.*} ;;
      BM_RandWrite4k*threads:8) iops[inproc.randwrite.8]=${items%.*} ;;
      BM_RandRead4k*threads:1) iops[inproc.randread.1]=${items%.*} ;;
      BM_RandRead4k*threads:8) iops[inproc.randread.8]=${items%.*} ;;
    esac
  done <"$work/inproc.csv"
else
  echo "in process: $inproc is not built (configure with -DQLM_BENCH=ON)"
fi

if [ "$(id -u)" -ne 0 ] || ! command -v fio >/dev/null; then
  echo "zram and the export: need root and fio (scripts/deps.sh); only the in-process figures follow"
else
  # zram, when the kernel has it.
  if modprobe zram 2>/dev/null && zdev=$(zramctl --find --size "${size_mib}M" 2>/dev/null); then
    fio_set zram "$zdev"
  else
    zdev=""
    echo "zram: the zram module is not available on this kernel; no zram figures"
  fi
  # (b) through FUSE and a loop device: the null device, then the drive.
  if [ -c /dev/fuse ] && [ -x "$sim" ]; then
    mkdir -p "$work/m"
    for kind in null drive; do
      if [ $kind = null ]; then
        "$sim" --null-export "$work/m" --size $size_mib >"$work/$kind.log" 2>&1 &
      else
        "$sim" --card t0-bench --export "$work/m" --size $size_mib >"$work/$kind.log" 2>&1 &
      fi
      simpid=$!
      for _ in $(seq 1 600); do [ -e "$work/m/qlmv0" ] && break; sleep 0.1; done
      if loop=$(losetup -f --show "$work/m/qlmv0" 2>/dev/null); then
        fio_set "$kind" "$loop"
        losetup -d "$loop"
      else
        echo "$kind export: no loop device"
      fi
      loop=""
      fusermount3 -u "$work/m" 2>/dev/null
      wait "$simpid" 2>/dev/null
      simpid=""
    done
  else
    echo "export: /dev/fuse or $sim is missing; no export figures"
  fi
fi

printf '\n%-24s %10s %10s %10s %10s\n' "IOPS (4 KiB)" "write x1" "write x8" "read x1" "read x8"
for set in inproc zram drive null; do
  printf '%-24s' "$set"
  for k in randwrite.1 randwrite.8 randread.1 randread.8; do printf ' %10s' "${iops[$set.$k]:--}"; done
  echo
done
ratio() {  # A B -> A/B per column
  printf '%-24s' "$1/$2"
  for k in randwrite.1 randwrite.8 randread.1 randread.8; do
    local a=${iops[$1.$k]:-} b=${iops[$2.$k]:-}
    if [ -n "$a" ] && [ -n "$b" ] && [ "$b" != 0 ]; then
      printf ' %10s' "$(python3 -c "print(f'{$a/$b:.3f}')")"
    else
      printf ' %10s' "-"
    fi
  done
  echo
}
echo
ratio inproc zram
ratio drive zram
ratio drive null
