#!/usr/bin/env bash
# The README's test command. Builds the suite with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs it; builds it once more with
# ThreadSanitizer and runs it there (but the tests of
# scripts/tsan-pending.txt, listed there with their causes); builds the
# libraries, tools, driver stand-in and benchmarks optimised, with the
# key-value SDK's example (the way applications build against it) and runs
# it; then runs each fuzz target of the loaders of stored
# state briefly on its corpus. A failed test runs once more; one that fails
# again fails the run.
#
# Budget: 60 minutes on 2 cores from a fresh clone. The builds after the
# first run beside the suites at a lower priority (the suites' tests wait
# on the drive's threads much of the time), so the cores are kept busy.
#
# The whole output goes to $build/test.log (each stage's own log is in
# $build/logs/); the terminal gets one line per stage as it starts, what
# failed, the slowest tests of each suite and a summary of one line per
# stage with counts and times. The status is 0 only when every stage passed.
#
#   QLM_TEST_BUILD          sanitizer build directory (build-test)
#   QLM_TEST_TSAN_BUILD     ThreadSanitizer build directory (build-test-tsan)
#   QLM_TEST_RELEASE_BUILD  optimised build directory (build-test-release)
#   QLM_TEST_JOBS           parallel build jobs (all cores)
#   QLM_TEST_CTEST_JOBS     tests run at once (twice the build jobs)
#   QLM_FUZZ_SECONDS        seconds per fuzz target (20)
#   QLM_TEST_BUDGET_MIN     the time the run should fit in, in minutes (60)
#   QLM_TSAN_WIDE_MAX_S     the whole-stack tests of the ThreadSanitizer
#                           stage's second pass (see there) that run: those
#                           that took at most this many seconds in the
#                           sanitizer suite (0: all; default 0 on 8 cores or
#                           more, else 5)
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  -h | --help)
    sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
    exit 0
    ;;
  "") ;;
  *)
    echo "usage: scripts/test.sh [--help]" >&2
    exit 2
    ;;
esac
build=${QLM_TEST_BUILD:-build-test}
tsan=${QLM_TEST_TSAN_BUILD:-build-test-tsan}
release=${QLM_TEST_RELEASE_BUILD:-build-test-release}
jobs=${QLM_TEST_JOBS:-$(nproc)}
test_jobs=${QLM_TEST_CTEST_JOBS:-$((jobs * 2))}
budget=${QLM_TEST_BUDGET_MIN:-60}
if [ "$jobs" -ge 8 ]; then wide_max=${QLM_TSAN_WIDE_MAX_S:-0}; else wide_max=${QLM_TSAN_WIDE_MAX_S:-5}; fi
logs=$build/logs
mkdir -p "$logs"
rm -f "$logs"/*.log "$logs"/*.rc "$logs"/*.secs
log=$build/test.log
: >"$log"

summary=()
failed=0
start=$SECONDS

# "1m05s" for a number of seconds.
duration() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

# logged FILE CMD...: runs CMD with its output appended to FILE; answers its status.
logged() {
  local file=$1
  shift
  echo "+ $*" >>"$file"
  local rc=0
  "$@" >>"$file" 2>&1 || rc=$?
  return $rc
}

# since FILE LINE: FILE from line LINE on.
since() { tail -n +"$2" "$1"; }
next_line() { echo $(($(wc -l <"$1") + 1)); }

# What a failed build printed: ninja's FAILED blocks (or the end of the log).
show_build_failure() {
  local out
  out=$(since "$1" 1 | awk '/^FAILED: /{p=1} /^\[[0-9]+\/[0-9]+\] /{p=0} p && n++ < 200')
  [ -n "$out" ] || out=$(since "$1" 1 | tail -n 40)
  printf '%s\n' "$out"
}

# The output of every failed test of a ctest run, then ctest's closing lines.
show_ctest_result() {
  since "$1" "$2" | awk '
    /^ *[0-9]+\/[0-9]+ Test +#/ { p = ($0 ~ /\*\*\*/) }
    /^ *Start +[0-9]+:/ { p = 0 }
    /^[0-9]+% tests passed/ { p = 0 }
    p && n++ < 400'
  since "$1" "$2" | sed -n '/^[0-9]*% tests passed/,$p'
}

# Counts of a ctest run from its closing line: "<passed> <failed> <total>".
ctest_counts() {
  since "$1" "$2" | sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests failed out of \([0-9]*\)$/\1 \2/p' | tail -n 1 |
    { read -r f t || true; f=${f:-0}; t=${t:-0}; echo "$((t - f)) $f $t"; }
}

# The names of the tests a ctest run failed (checks, time-outs, crashes).
ctest_failed() {
  since "$1" "$2" | sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([^ ]*\) \.*[^*]*\*\*\*\(Failed\|Timeout\|Exception\).*/\1/p'
}

# The N slowest tests of a ctest log, one line each.
# (awk reads to the end: with pipefail, a head that leaves early fails the run)
slowest() {
  grep -E '^ *[0-9]+/[0-9]+ Test +#' "$1" |
    sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([^ ]*\) .* \([0-9.]*\) sec$/\2 \1/p' | sort -rn | awk -v n="$2" 'NR <= n' |
    awk '{printf "    %7.1f s  %s\n", $1, $2}'
}

# A ctest regex matching exactly the test names given one a line (a
# parametrised test's ctest name goes on with its parameter: "NAME  #
# GetParam() = ...").
exact_names() { sed 's/[][\.*^$+?(){}|]/\\&/g; s/.*/^&( |$)/' | paste -sd'|' -; }

# Steps ninja ran in a build log: the last "[n/m]".
ninja_steps() { sed -n 's/^\[\([0-9]*\)\/[0-9]*\] .*/\1/p' "$1" | tail -n 1; }

# build_tree NAME DIR TYPE TARGETS CMAKE-ARGS...: configures DIR (build type TYPE,
# tests on) and builds TARGETS (a space-separated list, or "all") into
# $logs/NAME.log; records its status and time in $logs/NAME.rc and .secs.
build_tree() {
  local name=$1 dir=$2 type=$3 targets=$4 t0=$SECONDS rc=0
  shift 4
  local file=$logs/$name.log
  : >"$file"
  logged "$file" cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DQLM_TESTS=ON "$@" || rc=$?
  if [ $rc -eq 0 ]; then
    if [ "$targets" = all ]; then
      logged "$file" cmake --build "$dir" -j "$jobs" || rc=$?
    else
      # shellcheck disable=SC2086
      logged "$file" cmake --build "$dir" -j "$jobs" --target $targets || rc=$?
    fi
  fi
  echo $((SECONDS - t0)) >"$logs/$name.secs"
  echo $rc >"$logs/$name.rc.tmp" && mv "$logs/$name.rc.tmp" "$logs/$name.rc"
  return $rc
}

# Waits for the background build NAME and appends its log to the main log;
# answers its status and leaves its time in $secs.
join_build() {
  local name=$1
  while [ ! -e "$logs/$name.rc" ]; do
    kill -0 "$bg" 2>/dev/null || break
    sleep 2
  done
  cat "$logs/$name.log" >>"$log" 2>/dev/null || true
  secs=$(cat "$logs/$name.secs" 2>/dev/null || echo 0)
  return "$(cat "$logs/$name.rc" 2>/dev/null || echo 1)"
}

echo "test.sh: whole output in $log; budget $budget minutes ($jobs build jobs, $test_jobs tests at once)"
logged "$log" scripts/deps.sh

# ---- build: the suite with the sanitizers ----
echo "== build: sanitizer build in $build ($jobs jobs)"
rc=0
build_tree build "$build" RelWithDebInfo all -DQLM_SANITIZE=ON -DQLM_BENCH=OFF || rc=$?
cat "$logs/build.log" >>"$log"
if [ $rc -ne 0 ]; then
  show_build_failure "$logs/build.log"
  summary+=("build: FAILED after $(ninja_steps "$logs/build.log") steps ($(duration "$(cat "$logs/build.secs")"))")
  printf '%s\n' "${summary[@]}"
  exit 1
fi
summary+=("build: $(ninja_steps "$logs/build.log") steps ($(duration "$(cat "$logs/build.secs")"))")

# ---- the other builds, beside the suites ----
# ThreadSanitizer's build first (its suite comes next), then the optimised
# build of the libraries, tools, driver stand-in and benchmarks with the
# key-value SDK's tests (the optimiser sees, and -Werror refuses, what the
# other builds do not), then the fuzz targets (clang).
kv_targets="qlm_kvsdk qlm_kvsvc kvsdk_example kvsdk_example_prog"
for t in tests/kvsdk/*_test.cpp; do
  kv_targets+=" kvsdk_$(basename "$t" .cpp)"
done
(
  renice -n 10 -p $BASHPID >/dev/null 2>&1 || true
  build_tree tsan "$tsan" RelWithDebInfo all -DQLM_TSAN=ON -DQLM_BENCH=OFF || true
  build_tree release "$release" Release "all $kv_targets" -DQLM_TESTS_IN_ALL=OFF -DQLM_BENCH=ON || true
  t0=$SECONDS
  rc=0
  : >"$logs/fuzzbuild.log"
  QLM_FUZZ_JOBS=$jobs logged "$logs/fuzzbuild.log" fuzz/run.sh build || rc=$?
  echo $((SECONDS - t0)) >"$logs/fuzzbuild.secs"
  echo $rc >"$logs/fuzzbuild.rc"
) </dev/null >/dev/null 2>&1 &
bg=$!
# A run that ends early takes its background builds with it.
kill_tree() {
  local p
  for p in $(pgrep -P "$1" 2>/dev/null); do kill_tree "$p"; done
  kill "$1" 2>/dev/null || true
}
trap 'kill_tree $bg' EXIT

# ---- tests: the whole suite under the sanitizers ----
echo "== tests: the whole suite under the sanitizers"
t0=$SECONDS
file=$logs/tests.log
: >"$file"
rc=0
# A test that fails runs once more (a timing failure on a loaded machine
# passes then; one that fails again fails the run); the log keeps both runs.
(cd "$build" && ctest --output-on-failure -j "$test_jobs" --repeat until-pass:2) >>"$file" 2>&1 || rc=$?
cat "$file" >>"$log"
show_ctest_result "$file" 1
read -r passed nfail total <<<"$(ctest_counts "$file" 1)"
[ $rc -eq 0 ] || failed=1
echo "  slowest:"
slowest "$file" 10
summary+=("tests: $passed tests passed, $nfail failed, of $total ($(duration $((SECONDS - t0))))")

# ---- tsan: the suite under ThreadSanitizer ----
# Every race report fails its test. The tests named in tsan-pending.txt (one
# ctest regex a line) are left out until mended. The host-I/O tests, and the
# whole-stack tests whose trims, long writes and extended-map rewrites (and
# the management tests' trims, the read-ahead map test's appends until a
# block seals, the metadata-stack and open-block scan tests' sealing writes,
# the replay-order and submit-cut tests' trims, the namespace, key-value
# (driver and SDK), disaster-recovery, metadata-check and map-page GC tests'
# writes, the namespace-restart, drive-status, damaged-image (routing pages
# among them, in-process and through the simulator) and simulator
# free-memory tests' host I/O, and the writes the FUSE export tests' file
# systems send the exported drive's process) span many buckets, lock a wide
# range of the coherency table at once, more locks than the deadlock
# detector can hold in one thread: they run with it off and race detection
# on; the host-I/O fixture has the platform's lock-order watch fail them
# when any thread takes a bucket below one it holds (in every build). The
# others run with both on.
echo "== tsan: the suite under ThreadSanitizer in $tsan"
t0=$SECONDS
rc=0
join_build tsan || rc=$?
tsan_build_secs=$secs
if [ $rc -ne 0 ]; then
  show_build_failure "$logs/tsan.log"
  failed=1
  summary+=("tsan: build FAILED ($(duration "$tsan_build_secs"))")
else
  file=$logs/tsan-tests.log
  : >"$file"
  pending=$(grep -v '^\s*\(#\|$\)' scripts/tsan-pending.txt | paste -sd'|' -)
  wide='HostIo|^PfRecoveryStack\.|^PfReplayOrder\.|^PfSubmitCut\.|^Kv(Block|Init|Service|Recover)\.|^FlexRestart\.|^FlexPfCut\.|^Migration\.|^MgmtIoctl\.|ReadAheadMap\.|^DriverKv\.|^Namespaces\.|^DisasterRecovery\.|^MetaDataVerify\.|^MpageGc\.|^BlkMetaStack\.|^OpenBlkScan\.|^FuseExport\.|^NamespaceRestarts\.|^DriveStatus\.|^QlmvSimUsedImage\.|^QlmvSim\.FreeMemory|^DamageCampaign\.|DamagedChunks\.|HeadersLostBeforeRebuild\.|DamagedRouting|^DamagedImage\.'
  # The longest access history: a suppression matches only a stack that can
  # be restored, and the diagnostic prints it names often ran long before the
  # write that races them (about 300 MB a test program).
  tsan_opts="halt_on_error=0 second_deadlock_stack=1 history_size=7 suppressions=$PWD/scripts/tsan.supp"
  # A drive test of the wide group takes up to about 3 GB under
  # ThreadSanitizer (a disaster recovery's rebuild, a flex map): as many at
  # once as the memory holds, no more (the kernel killed some beside each
  # other on a 15-core machine with 23 GB).
  avail_gb=$(awk '/^MemAvailable:/ {print int($2 / 1048576)}' /proc/meminfo 2>/dev/null || echo 0)
  wide_jobs=$((avail_gb / 3))
  [ "$wide_jobs" -ge 1 ] || wide_jobs=1
  [ "$wide_jobs" -le "$test_jobs" ] || wide_jobs=$test_jobs
  # The whole-stack tests are most of the suite's work, five to fifteen times
  # more under ThreadSanitizer: on a small machine (QLM_TSAN_WIDE_MAX_S) the
  # second pass runs those of them that were short in the sanitizer suite of
  # this run, a test of each kind of whole-stack work; the others ran there.
  wide_only=
  wide_left=0
  if [ "$wide_max" != 0 ]; then
    timed=$(grep -E '^ *[0-9]+/[0-9]+ Test +#' "$logs/tests.log" |
      sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([^ ]*\) .* Passed *\([0-9.]*\) sec$/\2 \1/p' |
      wide_re=$wide awk '$2 ~ ENVIRON["wide_re"] {print $2, $1}')
    short=$(printf '%s\n' "$timed" | awk -v m="$wide_max" 'NF == 2 && $2 <= m {print $1}')
    wide_left=$(printf '%s\n' "$timed" | awk -v m="$wide_max" 'NF == 2 && $2 > m' | wc -l)
    wide_only=$(printf '%s\n' "$short" | sed '/^$/d' | exact_names)
  fi
  passed=0 nfail=0 total=0 tsan_rc=0 once=()
  for pass in narrow wide; do
    from=$(next_line "$file")
    if [ $pass = narrow ]; then
      args=(-E "${pending:+$pending|}$wide") opts="$tsan_opts" pass_jobs=$test_jobs
    else
      args=(-R "${wide_only:-$wide}") opts="$tsan_opts detect_deadlocks=0" pass_jobs=$wide_jobs
      [ -z "$pending" ] || args+=(-E "$pending")
    fi
    rc=0
    (cd "$tsan" && TSAN_OPTIONS="$opts" ctest --output-on-failure -j "$pass_jobs" "${args[@]}") >>"$file" 2>&1 || rc=$?
    read -r p f t <<<"$(ctest_counts "$file" "$from")"
    # A test that failed (ThreadSanitizer slows the drive's threads five to
    # fifteen times, and a race between two threads shows only in some
    # interleavings) runs once more, alone: a test that fails again (a race
    # report, a check, a time-out) fails the stage; one that passed alone is
    # named in the summary as having failed once, so that its race is looked
    # into. ("Subprocess killed***Exception" too: a test the kernel ended for
    # memory beside the others.)
    failed_first=$(ctest_failed "$file" "$from")
    if [ -n "$failed_first" ]; then
      show_ctest_result "$file" "$from"
      again=$(printf '%s\n' "$failed_first" | exact_names)
      from=$(next_line "$file")
      rc=0
      (cd "$tsan" && TSAN_OPTIONS="$opts" ctest --output-on-failure -j 1 -R "$again") >>"$file" 2>&1 || rc=$?
      read -r p2 f2 t2 <<<"$(ctest_counts "$file" "$from")"
      p=$((p + p2)) f=$f2
      failed_again=$(ctest_failed "$file" "$from")
      for name in $failed_first; do
        printf '%s\n' "$failed_again" | grep -xF "$name" >/dev/null || once+=("$name")
      done
    fi
    show_ctest_result "$file" "$from"
    [ $rc -eq 0 ] || tsan_rc=1
    passed=$((passed + p)) nfail=$((nfail + f)) total=$((total + t))
  done
  cat "$file" >>"$log"
  npending=$(grep -cv '^\s*\(#\|$\)' scripts/tsan-pending.txt || true)
  [ $tsan_rc -eq 0 ] || failed=1
  [ ${#once[@]} -eq 0 ] || echo "tsan: failed once and passed alone: ${once[*]}"
  echo "  slowest:"
  slowest "$file" 10
  left=
  [ "$wide_left" -eq 0 ] || left="; $wide_left whole-stack tests longer than ${wide_max} s in the sanitizer suite not run here (QLM_TSAN_WIDE_MAX_S=0 runs them)"
  summary+=("tsan: built in $(duration "$tsan_build_secs") beside the suite; $passed tests passed, $nfail failed, of $total (${#once[@]} failed once and passed alone; $npending patterns pending$left) ($(duration $((SECONDS - t0))))")
fi

# ---- release: the optimised build, the key-value SDK's example in it ----
kv_example='^KvInit\.ExampleProgramRuns$'
bench_smoke='^Bench\.HostIoQuickRunMeasuresEveryDevice$'
echo "== release: the optimised build in $release, the key-value SDK's example and the benchmark smoke run there"
t0=$SECONDS
rc=0
join_build release || rc=$?
release_secs=$secs
if [ $rc -ne 0 ]; then
  show_build_failure "$logs/release.log"
  failed=1
  summary+=("release: build FAILED ($(duration "$release_secs"))")
else
  file=$logs/kvsdk.log
  : >"$file"
  # The SDK's tests ran in the sanitizer suite; here its example, built as
  # an application builds against the optimised SDK, runs.
  (cd "$release" && ctest --output-on-failure -j "$test_jobs" -L kvsdk -R "$kv_example" --repeat until-pass:2) >>"$file" 2>&1 || rc=$?
  cat "$file" >>"$log"
  show_ctest_result "$file" 1
  read -r passed nfail total <<<"$(ctest_counts "$file" 1)"
  # A short run of the host-I/O benchmark script: a smoke test of the
  # script and the programs it drives, nothing about speed.
  bfile=$logs/bench_smoke.log
  : >"$bfile"
  (cd "$release" && ctest --output-on-failure -L bench -R "$bench_smoke") >>"$bfile" 2>&1 || rc=$?
  cat "$bfile" >>"$log"
  show_ctest_result "$bfile" 1
  read -r bpassed bnfail btotal <<<"$(ctest_counts "$bfile" 1)"
  [ $rc -eq 0 ] || failed=1
  summary+=("release: built in $(duration "$release_secs"); the key-value SDK's example: $passed passed, $nfail failed; the benchmark smoke run: $bpassed passed, $bnfail failed ($(duration $((SECONDS - t0))))")
fi

# ---- fuzz: each target briefly on its corpus ----
secs=${QLM_FUZZ_SECONDS:-20}
echo "== fuzz: each target ${secs} s"
t0=$SECONDS
rc=0
join_build fuzzbuild || rc=$?
fuzz_build_secs=$secs
file=$logs/fuzz.log
: >"$file"
[ $rc -ne 0 ] || QLM_FUZZ_JOBS=$jobs logged "$file" fuzz/run.sh "${QLM_FUZZ_SECONDS:-20}" || rc=$?
cat "$file" >>"$log"
targets=$(grep -c '^== ' "$file" || true)
runs=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p' "$file" | awk '{s += $1} END {print s + 0}')
if [ $rc -ne 0 ]; then
  { tail -n 60 "$logs/fuzzbuild.log"; tail -n 60 "$file"; } 2>/dev/null
  failed=1
  summary+=("fuzz: FAILED ($targets targets started, $runs runs) ($(duration $((SECONDS - t0))))")
else
  summary+=("fuzz: built in $(duration "$fuzz_build_secs"); $targets targets, $runs runs, no crash ($(duration $((SECONDS - t0))))")
fi

wait "$bg" 2>/dev/null || true
total_secs=$((SECONDS - start))
summary+=("total: $(duration $total_secs) of a budget of $budget minutes")
[ $total_secs -le $((budget * 60)) ] || summary+=("total: OVER BUDGET by $(duration $((total_secs - budget * 60)))")
echo "== summary (whole output in $log)"
printf '%s\n' "${summary[@]}" | tee -a "$log"
exit $failed
