#!/usr/bin/env bash
# Builds the libFuzzer targets of the loaders of stored state with clang
# (AddressSanitizer and UndefinedBehaviorSanitizer) and runs each on its
# corpus: the checkpoint image, the NOR bad-block tables, the simulated
# drive's image header and descriptor, the checkpoint ring walk, what a
# power cut leaves in an open block and in the backup area, a copy of the
# block FTL's system tables read from superblock 0, a user block's footer
# and offset table, the TAIL and ROUTE pages of the routing save, a summary
# page the map-page GC reads back, the metadata a sealed user block ends
# with as the map-log scanner walks it, a page of the NAND log read back for
# a support dump, the key-value service's state slots, a map page or
# trim-range page read back at the start, a saved namespace record, the
# size file qlmv_sim keeps beside an image, the power-safe error-injection
# entries a start registers again, the routing tail whose ROUTE walk a start
# after an orderly stop reads, the key-SMART backup record written back, the
# map log of a block the power-fail replay takes into a flex map, the chunk
# headers of a sealed block the disaster replay walks, and the metadata of a
# block whose metadata write a cut stopped, as its rebuild loads it.
#
#   fuzz/run.sh [SECONDS]     run each target SECONDS (default 60), QLM_FUZZ_JOBS
#                             targets at once (one core each)
#   fuzz/run.sh build         only build the targets
#   fuzz/run.sh seed          write the seed input of each target into its corpus
#
# The stored corpus (fuzz/corpus/<target>) is only read; what a run finds goes
# into the build directory's copy. A crash leaves its input there and fails
# the script.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QLM_FUZZ_BUILD:-build-fuzz}
targets=(checkpoint_fuzz bbd_fuzz sim_image_fuzz ring_walk_fuzz pf_scan_fuzz pf_copyback_fuzz master_table_fuzz footer_fuzz
         route_tail_fuzz summary_fuzz maplog_scan_fuzz nand_log_fuzz kv_slot_fuzz map_page_fuzz blkdev_file_fuzz
         ns_record_fuzz err_inject_restore_fuzz route_walk_fuzz key_smart_fuzz flex_pf_replay_fuzz disaster_replay_fuzz
         partial_maplog_fuzz)
max_len=(40000 65536 4104 256 4096 34000 65536 69632 20480 4098 266240 65536 32769 2049 256 66 1300 72 8100 8300 131840
         131842)

if ! command -v clang++ >/dev/null || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q clang libclang-rt-dev
fi
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQLM_SANITIZE=ON \
  -DQLM_TESTS=OFF -DQLM_BENCH=OFF -DQLM_FUZZ=ON >/dev/null
cmake --build "$build" -j "${QLM_FUZZ_JOBS:-$(nproc)}" --target "${targets[@]}"

[ "${1:-}" != build ] || exit 0

if [ "${1:-}" = seed ]; then
  for t in "${targets[@]}"; do
    mkdir -p "fuzz/corpus/$t"
    QLM_FUZZ_SEED="fuzz/corpus/$t/seed" "$build/fuzz/$t"
  done
  exit 0
fi

secs=${1:-60}
parallel=${QLM_FUZZ_JOBS:-$(nproc)}
mkdir -p "$build/logs"
# One target: its output goes to its own log, printed once it has ended.
run_target() {
  local i=$1 t=${targets[$1]}
  local work="$build/corpus/$t"
  # A process of the partial map-log target ends where the rebuild refused
  # a block (the refusal freezes its drive): fork mode runs the next one.
  local mode=()
  [ "$t" != partial_maplog_fuzz ] || mode=(-fork=1)
  mkdir -p "$work" "$build/crashes/$t"
  "$build/fuzz/$t" ${mode[@]+"${mode[@]}"} -max_total_time="$secs" -max_len="${max_len[$i]}" -timeout=20 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$build/crashes/$t/" "$work" "fuzz/corpus/$t" >"$build/logs/$t.log" 2>&1
}
status=0
pids=()
next=0
for i in "${!targets[@]}"; do
  run_target "$i" &
  pids[$i]=$!
  # At most $parallel at once: wait for the oldest still running.
  if [ $((i + 1 - next)) -ge "$parallel" ]; then
    wait "${pids[$next]}" || status=1
    next=$((next + 1))
  fi
done
while [ $next -lt ${#targets[@]} ]; do
  wait "${pids[$next]}" || status=1
  next=$((next + 1))
done
for t in "${targets[@]}"; do
  echo "== $t: $secs s"
  cat "$build/logs/$t.log"
done
exit $status
