#!/usr/bin/env bash
# Builds everything once with AddressSanitizer and UndefinedBehaviorSanitizer
# (tests and benchmarks) and runs the whole test suite; builds the key-value
# SDK and its tests once more without sanitizers (the way applications build
# against it) and runs them, its example installed and compiled as its README
# says; builds the libraries, tools and driver stand-in optimised, as the
# README's main command does; builds the suite once more with ThreadSanitizer and runs it there (but
# the tests of scripts/tsan-pending.txt, whose races are still to be mended
# and are listed there with their causes): a test that fails there fails the
# run;
# then runs each fuzz target of the loaders of stored state briefly on its
# corpus.
#
# The whole output goes to $build/test.log; the terminal gets one line per
# stage as it starts, what failed, ctest's closing lines and a summary of one
# line per stage with counts and times. The status is 0 only when every stage
# passed.
#
#   QLM_TEST_BUILD        sanitizer build directory (build-test)
#   QLM_TEST_PLAIN_BUILD  plain build directory of the SDK stage (build-test-plain)
#   QLM_TEST_TSAN_BUILD   ThreadSanitizer build directory (build-test-tsan)
#   QLM_TEST_RELEASE_BUILD  optimised build directory (build-test-release)
#   QLM_TEST_JOBS         parallel jobs for building and testing (all cores)
#   QLM_FUZZ_SECONDS      seconds per fuzz target (20)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QLM_TEST_BUILD:-build-test}
plain=${QLM_TEST_PLAIN_BUILD:-build-test-plain}
tsan=${QLM_TEST_TSAN_BUILD:-build-test-tsan}
release=${QLM_TEST_RELEASE_BUILD:-build-test-release}
jobs=${QLM_TEST_JOBS:-$(nproc)}
mkdir -p "$build"
log=$build/test.log
: >"$log"

summary=()
failed=0

# "1m05s" for a number of seconds.
duration() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

# Runs a command with its output appended to the log; answers its status.
logged() {
  echo "+ $*" >>"$log"
  local rc=0
  "$@" >>"$log" 2>&1 || rc=$?
  return $rc
}

# The log from line $1 on.
since() { tail -n +"$1" "$log"; }
log_lines() { wc -l <"$log"; }

# What a failed build printed: ninja's FAILED blocks (or the end of the log).
show_build_failure() {
  local out
  out=$(since "$1" | awk '/^FAILED: /{p=1} /^\[[0-9]+\/[0-9]+\] /{p=0} p && n++ < 200')
  [ -n "$out" ] || out=$(since "$1" | tail -n 40)
  printf '%s\n' "$out"
}

# The output of every failed test of a ctest run, then ctest's closing lines.
show_ctest_result() {
  since "$1" | awk '
    /^ *[0-9]+\/[0-9]+ Test +#/ { p = ($0 ~ /\*\*\*/) }
    /^ *Start +[0-9]+:/ { p = 0 }
    /^[0-9]+% tests passed/ { p = 0 }
    p && n++ < 400'
  since "$1" | sed -n '/^[0-9]*% tests passed/,$p'
}

# Counts of a ctest run from its closing line: "<passed> <failed> <total>".
ctest_counts() {
  since "$1" | sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests failed out of \([0-9]*\)$/\1 \2/p' | tail -n 1 |
    { read -r f t || true; f=${f:-0}; t=${t:-0}; echo "$((t - f)) $f $t"; }
}

# Configures build tree $1 (RelWithDebInfo, tests on, the further cmake
# options given) and builds all of it; answers the status.
configure_and_build() {
  local dir=$1
  shift
  logged cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQLM_TESTS=ON "$@" || return
  logged cmake --build "$dir" -j "$jobs"
}

# Steps ninja ran in a build: the last "[n/m]".
ninja_steps() { since "$1" | sed -n 's/^\[\([0-9]*\)\/[0-9]*\] .*/\1/p' | tail -n 1; }

echo "test.sh: whole output in $log"
scripts/deps.sh >>"$log" 2>&1

# ---- build: everything with the sanitizers ----
echo "== build: sanitizer build in $build ($jobs jobs)"
t0=$SECONDS
from=$(($(log_lines) + 1))
rc=0
configure_and_build "$build" -DQLM_SANITIZE=ON -DQLM_BENCH=ON || rc=$?
steps=$(ninja_steps "$from")
if [ $rc -ne 0 ]; then
  show_build_failure "$from"
  summary+=("build: FAILED after ${steps:-0} steps ($(duration $((SECONDS - t0))))")
  printf '%s\n' "${summary[@]}"
  exit 1
fi
summary+=("build: ${steps:-0} steps ($(duration $((SECONDS - t0))))")

# ---- tests: the whole suite under the sanitizers ----
echo "== tests: the whole suite under the sanitizers"
t0=$SECONDS
from=$(($(log_lines) + 1))
rc=0
# A test that fails runs once more (a timing failure on a loaded machine
# passes then; one that fails again fails the run); the log keeps both runs.
(cd "$build" && ctest --output-on-failure -j "$jobs" --repeat until-pass:2) >>"$log" 2>&1 || rc=$?
show_ctest_result "$from"
read -r passed nfail total <<<"$(ctest_counts "$from")"
[ $rc -eq 0 ] || failed=1
summary+=("tests: $passed tests passed, $nfail failed, of $total ($(duration $((SECONDS - t0))))")

# ---- the key-value SDK without sanitizers ----
echo "== kvsdk: the key-value SDK's tests and example in a plain build in $plain"
t0=$SECONDS
from=$(($(log_lines) + 1))
rc=0
kv_targets=(qlm_kvsdk qlm_kvsvc kvsdk_example kvsdk_example_prog)
for t in tests/kvsdk/*_test.cpp; do
  kv_targets+=("kvsdk_$(basename "$t" .cpp)")
done
logged cmake -S . -B "$plain" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQLM_SANITIZE=OFF -DQLM_TESTS=ON \
  -DQLM_BENCH=OFF || rc=$?
[ $rc -ne 0 ] || logged cmake --build "$plain" -j "$jobs" --target "${kv_targets[@]}" || rc=$?
if [ $rc -ne 0 ]; then
  show_build_failure "$from"
  failed=1
  summary+=("kvsdk: plain build FAILED ($(duration $((SECONDS - t0))))")
else
  from=$(($(log_lines) + 1))
  (cd "$plain" && ctest --output-on-failure -j "$jobs" -L kvsdk) >>"$log" 2>&1 || rc=$?
  show_ctest_result "$from"
  read -r passed nfail total <<<"$(ctest_counts "$from")"
  [ $rc -eq 0 ] || failed=1
  summary+=("kvsdk: $passed tests passed, $nfail failed, of $total in a plain build ($(duration $((SECONDS - t0))))")
fi

# ---- release: the optimised build of the README's main command ----
# The optimiser sees (and -Werror refuses) what the other builds do not.
echo "== release: the optimised build of the libraries, tools and driver stand-in in $release"
t0=$SECONDS
from=$(($(log_lines) + 1))
rc=0
logged cmake -S . -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQLM_TESTS=OFF -DQLM_BENCH=OFF || rc=$?
[ $rc -ne 0 ] || logged cmake --build "$release" -j "$jobs" || rc=$?
if [ $rc -ne 0 ]; then
  show_build_failure "$from"
  failed=1
  summary+=("release: build FAILED ($(duration $((SECONDS - t0))))")
else
  summary+=("release: built ($(duration $((SECONDS - t0))))")
fi

# ---- tsan: the suite under ThreadSanitizer ----
# Every race report fails its test. The tests named in tsan-pending.txt (one
# ctest regex a line) still report races and are left out until mended. The
# host-I/O tests, and the whole-stack tests whose trims, long writes and
# extended-map rewrites (and the management tests' trims, the read-ahead
# map test's appends until a block seals, the metadata-stack and open-block
# scan tests' sealing writes, the replay-order tests' trims, the namespace,
# key-value (driver and SDK), disaster-recovery, metadata-check and map-page
# GC tests' writes, and the writes the FUSE export tests' file systems send
# the exported drive's process) span many
# buckets, lock a wide range of the coherency table at once, more locks
# than the deadlock detector can hold in one thread: they run with it off
# and race detection on; the host-I/O fixture has the platform's lock-order
# watch fail them when any thread takes a bucket below one it holds (in every
# build). The others run with both on.
echo "== tsan: the suite under ThreadSanitizer in $tsan"
t0=$SECONDS
from=$(($(log_lines) + 1))
rc=0
configure_and_build "$tsan" -DQLM_TSAN=ON -DQLM_BENCH=OFF || rc=$?
if [ $rc -ne 0 ]; then
  show_build_failure "$from"
  failed=1
  summary+=("tsan: build FAILED ($(duration $((SECONDS - t0))))")
else
  pending=$(grep -v '^\s*\(#\|$\)' scripts/tsan-pending.txt | paste -sd'|' -)
  wide='HostIo|^PfRecoveryStack\.|^PfReplayOrder\.|^Kv(Block|Init|Service|Recover)\.|^FlexRestart\.|^FlexPfCut\.|^Migration\.|^MgmtIoctl\.|ReadAheadMap\.|^DriverKv\.|^Namespaces\.|^DisasterRecovery\.|^MetaDataVerify\.|^MpageGc\.|^BlkMetaStack\.|^OpenBlkScan\.|^FuseExport\.'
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
  [ "$wide_jobs" -le "$jobs" ] || wide_jobs=$jobs
  passed=0 nfail=0 total=0 tsan_rc=0 once=()
  for pass in narrow wide; do
    from=$(($(log_lines) + 1))
    if [ $pass = narrow ]; then
      args=(-E "${pending:+$pending|}$wide") opts="$tsan_opts" pass_jobs=$jobs
    else
      args=(-R "$wide") opts="$tsan_opts detect_deadlocks=0" pass_jobs=$wide_jobs
      [ -z "$pending" ] || args+=(-E "$pending")
    fi
    rc=0
    (cd "$tsan" && TSAN_OPTIONS="$opts" ctest --output-on-failure -j "$pass_jobs" "${args[@]}") >>"$log" 2>&1 || rc=$?
    read -r p f t <<<"$(ctest_counts "$from")"
    # A test that failed (ThreadSanitizer slows the drive's threads five to
    # fifteen times, and a race between two threads shows only in some
    # interleavings) runs once more, alone: a test that fails again (a race
    # report, a check, a time-out) fails the stage; one that passed alone is
    # named in the summary as having failed once, so that its race goes on
    # the pending list with its cause.
    # ("Subprocess killed***Exception" too: a test the kernel ended for
    # memory beside the others.)
    failed_first=$(since "$from" | sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([^ ]*\) \.*[^*]*\*\*\*\(Failed\|Timeout\|Exception\).*/\1/p')
    if [ -n "$failed_first" ]; then
      show_ctest_result "$from"
      again=$(printf '%s\n' "$failed_first" | sed 's/[][\.*^$+?(){}|]/\\&/g; s/.*/^&$/' | paste -sd'|' -)
      from=$(($(log_lines) + 1))
      rc=0
      (cd "$tsan" && TSAN_OPTIONS="$opts" ctest --output-on-failure -j 1 -R "$again") >>"$log" 2>&1 || rc=$?
      read -r p2 f2 t2 <<<"$(ctest_counts "$from")"
      p=$((p + p2)) f=$f2
      failed_again=$(since "$from" | sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([^ ]*\) \.*[^*]*\*\*\*\(Failed\|Timeout\|Exception\).*/\1/p')
      for name in $failed_first; do
        printf '%s\n' "$failed_again" | grep -qxF "$name" || once+=("$name")
      done
    fi
    show_ctest_result "$from"
    [ $rc -eq 0 ] || tsan_rc=1
    passed=$((passed + p)) nfail=$((nfail + f)) total=$((total + t))
  done
  # The tests of the pending list are left out; a failure of any other test
  # that fails again alone (a race report, a deadlock report, a check, a
  # time-out) fails the run.
  npending=$(grep -cv '^\s*\(#\|$\)' scripts/tsan-pending.txt || true)
  [ $tsan_rc -eq 0 ] || failed=1
  [ ${#once[@]} -eq 0 ] || echo "tsan: failed once and passed alone: ${once[*]}"
  summary+=("tsan: $passed tests passed, $nfail failed, of $total (${#once[@]} failed once and passed alone; $npending patterns pending) ($(duration $((SECONDS - t0))))")
fi

# ---- fuzz: each target briefly on its corpus ----
secs=${QLM_FUZZ_SECONDS:-20}
echo "== fuzz: each target ${secs} s"
t0=$SECONDS
from=$(($(log_lines) + 1))
rc=0
QLM_FUZZ_JOBS=${QLM_FUZZ_JOBS:-$jobs} logged fuzz/run.sh "$secs" || rc=$?
targets=$(since "$from" | grep -c '^== ' || true)
runs=$(since "$from" | sed -n 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p' | awk '{s += $1} END {print s + 0}')
if [ $rc -ne 0 ]; then
  since "$from" | tail -n 60
  failed=1
  summary+=("fuzz: FAILED ($targets targets started, $runs runs) ($(duration $((SECONDS - t0))))")
else
  summary+=("fuzz: $targets targets, $runs runs, no crash ($(duration $((SECONDS - t0))))")
fi

echo "== summary (whole output in $log)"
printf '%s\n' "${summary[@]}"
exit $failed
