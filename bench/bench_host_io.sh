#!/usr/bin/env bash
# 4 KiB random write and read IOPS, 1 and 4 jobs, of the drive's host I/O,
# set beside the kernel's zram (lz4) on the same data:
#  (a) in process at the driver's bio entry (bench_host_io);
#  (b) through the FUSE export and a direct-I/O loop device with fio, beside a
#      null FUSE device of the same shape (the export's own ceiling).
# Every device gets the same data (fio's --buffer_compress_percentage=50 with
# 512-byte chunks; bench_host_io writes the same shape), is written whole
# before it is measured, and the devices take turns: each pass warms every
# device up and measures each in turn, and the table holds the median of the
# passes, then the ratios. Run as root from the repository; BUILD (default
# build-rel) holds qlmv_sim and bench_host_io, best a Release build without
# sanitizers (an ASan build mostly measures the sanitizer).
#
# The machine's load (1-minute average, and the cores) is printed before and
# after the passes: the export's ratios fall when cores are scarce.
# --quick runs one short pass of every device it can set up (without root or
# fio, the in-process figures alone): a smoke test of the script and the
# programs, whose figures mean nothing.
#
#   bench/bench_host_io.sh [--quick] [BUILD] [PASSES]
set -uo pipefail
quick=""
if [ "${1:-}" = --quick ]; then
  quick=1
  shift
fi
build=${1:-build-rel}
passes=${2:-5}
sim=$build/platform/qlmv_sim
inproc=$build/bench/bench_host_io
size_mib=64
runtime=2
warmup=1
if [ -n "$quick" ]; then
  passes=1
  runtime=1
  size_mib=16
fi
load() { printf 'load %s on %s cores\n' "$(cut -d' ' -f1 /proc/loadavg)" "$(nproc)"; }
echo "before: $(load)"
cases="randwrite.1 randwrite.4 randread.1 randread.4"

declare -A iops        # set.case -> IOPS of each pass, space-separated
declare -A cpu         # set.case -> CPU us per I/O of each pass (in process, the exports)
declare -A dev         # set -> block device
work=$(mktemp -d)
declare -A simpid
declare -A loopdev
zdev=""
zram_added=""
cleanup() {
  for k in "${!loopdev[@]}"; do losetup -d "${loopdev[$k]}" 2>/dev/null; done
  for k in "${!simpid[@]}"; do
    mountpoint -q "$work/$k" && fusermount3 -u "$work/$k"
    wait "${simpid[$k]}" 2>/dev/null
  done
  if [ -n "$zdev" ]; then
    echo 1 >"/sys/block/${zdev#/dev/}/reset" 2>/dev/null
    [ -n "$zram_added" ] && echo "$zram_added" >/sys/class/zram-control/hot_remove 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

data_opts=(--buffer_compress_percentage=50 --buffer_compress_chunk=512 --refill_buffers)

# fio IOPS: DEV RW JOBS SECONDS
fio_iops() {
  fio --name=b --filename="$1" --direct=1 --ioengine=psync --bs=4k --rw="$2" --numjobs="$3" "${data_opts[@]}" \
      --size="${size_mib}M" --time_based --runtime="$4" --group_reporting --output-format=json 2>/dev/null |
    python3 -c 'import json,sys; j=json.load(sys.stdin)["jobs"][0]; print(int(j["write"]["iops"]+j["read"]["iops"]))'
}

# Writes the whole device once, in 1 MiB blocks of the same data.
precondition() {
  fio --name=p --filename="$1" --direct=1 --ioengine=psync --bs=1M --rw=write "${data_opts[@]}" \
      --size="${size_mib}M" >/dev/null 2>&1
}

# zram through its control files (built into the kernel: no module to load),
# lz4; a device of its own when the kernel adds one, else a free one.
zram_up() {
  local n
  if n=$(cat /sys/class/zram-control/hot_add 2>/dev/null); then
    zram_added=$n
  else
    n=""
    for z in /sys/block/zram*; do
      [ -e "$z/disksize" ] && [ "$(cat "$z/disksize")" = 0 ] && { n=${z##*/zram}; break; }
    done
    [ -n "$n" ] || return 1
  fi
  zdev=/dev/zram$n
  echo lz4 >"/sys/block/zram$n/comp_algorithm" || return 1
  echo "${size_mib}M" >"/sys/block/zram$n/disksize" || return 1
}

# An export (null or drive) on a direct-I/O loop device: NAME ARGS...
export_up() {
  local name=$1
  shift
  mkdir -p "$work/$name"
  "$sim" "$@" "$work/$name" --size $size_mib >"$work/$name.log" 2>&1 &
  simpid[$name]=$!
  for _ in $(seq 1 600); do [ -e "$work/$name/qlmv0" ] && break; sleep 0.1; done
  # Direct I/O: the loop device sends each request to the export as it
  # comes, instead of through the page cache of the backing file.
  loopdev[$name]=$(losetup -f --show --direct-io=on "$work/$name/qlmv0" 2>/dev/null) || return 1
  dev[$name]=${loopdev[$name]}
}

# CPU time (us) of an export's process, every thread: empty for zram.
proc_cpu_us() {
  local p=${simpid[$1]:-}
  [ -n "$p" ] && [ -r "/proc/$p/stat" ] || return 0
  # utime and stime, the 14th and 15th fields, after the name in brackets.
  awk -v hz="$(getconf CLK_TCK)" '{sub(/.*\) /, ""); print ($12 + $13) * 1e6 / hz}' "/proc/$p/stat"
}

sets=()
if [ "$(id -u)" -ne 0 ] || ! command -v fio >/dev/null; then
  echo "zram and the export: need root and fio (scripts/deps.sh); only the in-process figures follow"
else
  if zram_up; then dev[zram]=$zdev; sets+=(zram); else echo "zram: no free zram device; no zram figures"; fi
  if [ -c /dev/fuse ] && [ -x "$sim" ]; then
    if export_up null --null-export; then sets+=(null); else echo "null export: no loop device"; fi
    if export_up drive --card t0-bench --export; then sets+=(drive); else echo "drive export: no loop device"; fi
  else
    echo "export: /dev/fuse or $sim is missing; no export figures"
  fi
  for s in "${sets[@]}"; do precondition "${dev[$s]}"; done
fi
[ -x "$inproc" ] || echo "in process: $inproc is not built (configure with -DQLM_BENCH=ON)"

for pass in $(seq 1 "$passes"); do
  if [ -x "$inproc" ]; then
    # The in-process drive is written whole before its reads, by the program.
    "$inproc" --benchmark_format=csv 2>/dev/null >"$work/inproc.csv"
    while IFS=, read -r name _ _ _ _ _ items _ _ _ cpu_us _; do
      name=${name//\"/}
      case $name in
        BM_RandWrite4k*threads:1) k=randwrite.1 ;;
        BM_RandWrite4k*threads:4) k=randwrite.4 ;;
        BM_RandRead4k*threads:1) k=randread.1 ;;
        BM_RandRead4k*threads:4) k=randread.4 ;;
        *) continue ;;
      esac
      iops[inproc.$k]+="${items%.*} "
      cpu[inproc.$k]+="$cpu_us "
    done <"$work/inproc.csv"
  fi
  for s in "${sets[@]}"; do
    fio_iops "${dev[$s]}" randread 1 $warmup >/dev/null
    for k in $cases; do
      c0=$(proc_cpu_us "$s")
      n=$(fio_iops "${dev[$s]}" "${k%.*}" "${k#*.}" $runtime || echo 0)
      iops[$s.$k]+="$n "
      if [ -n "$c0" ] && [ "$n" != 0 ]; then
        cpu[$s.$k]+="$(python3 -c "print(f'{($(proc_cpu_us "$s") - $c0) / ($n * $runtime):.2f}')") "
      fi
    done
  done
done

median() { tr ' ' '\n' | grep . | sort -n | awk '{a[NR]=$1} END {if (NR) print a[int((NR+1)/2)]}'; }
median_f() { tr ' ' '\n' | grep . | sort -g | awk '{a[NR]=$1} END {if (NR) print a[int((NR+1)/2)]; else print "-"}'; }
declare -A med
echo "after: $(load)"
printf '\nIOPS (4 KiB), median of %s passes\n%-12s %10s %10s %10s %10s\n' "$passes" "" "write x1" "write x4" "read x1" "read x4"
for s in inproc zram drive null; do
  printf '%-12s' "$s"
  for k in $cases; do
    med[$s.$k]=$(echo "${iops[$s.$k]:-}" | median)
    printf ' %10s' "${med[$s.$k]:--}"
  done
  echo
done
ratio() {  # A B -> A/B per column
  printf '%-12s' "$1/$2"
  for k in $cases; do
    local a=${med[$1.$k]:-} b=${med[$2.$k]:-}
    if [ -n "$a" ] && [ -n "$b" ] && [ "$b" != 0 ]; then
      printf ' %10s' "$(python3 -c "print(f'{$a/$b:.3f}')")"
    else
      printf ' %10s' "-"
    fi
  done
  echo
}
printf '\nCPU us per 4 KiB I/O (in process: the whole process; exports: their process), median\n'
for s in inproc drive null; do
  printf '%-12s' "$s"
  for k in $cases; do printf ' %10s' "$(echo "${cpu[$s.$k]:-}" | median_f)"; done
  echo
done
printf '\nIOPS of each pass\n'
for s in inproc zram drive null; do
  printf '%-12s' "$s"
  for k in $cases; do printf ' %s' "$k=${iops[$s.$k]:-}"; done
  echo
done
echo
ratio inproc zram
ratio drive null
ratio drive zram

# The smoke test fails when a device it set up measured nothing.
if [ -n "$quick" ]; then
  rc=0
  measured=()
  [ -x "$inproc" ] && measured+=(inproc)
  for s in ${sets[@]+"${sets[@]}"} ${measured[@]+"${measured[@]}"}; do
    for k in $cases; do
      case ${med[$s.$k]:-0} in
        0) echo "--quick: no figure for $s $k"; rc=1 ;;
      esac
    done
  done
  exit $rc
fi
