#!/usr/bin/env bash
# Installs what is missing, builds Wimbrel and runs every test: first the
# normal build, then the Windows tree (mingw-w64, tests under wine), then the
# AddressSanitizer + UBSan build, then the tests labelled "tsan" under
# ThreadSanitizer, and last the fuzz smoke run.
#
# The normal tree is built first, in the foreground. While its tests run, the
# other trees are built one after the other in the background, in the idle
# scheduling class: they take only the processor time the tests leave (most
# tests wait on the servers they start), never the tests' own. Each tree's
# tests run as soon as it is built and the tests before them have passed.
# The test trees carry no debug information beyond the line tables the
# sanitizers report with, compile each test program's sources a few to a
# unit, and build no benchmarks (scripts/bench.sh builds and runs those). The sanitizer trees are built by clang, at -O1: it
# compiles them about twice as fast as gcc, and the tests run faster than
# at -O0.
#
# Most tests spend their time waiting on the servers and programs they
# start, so several run at once on each core. The Windows tests, whose
# programs under wine keep the processors busy, and the fuzz runs take one
# core each.
#
#   WIMBREL_WINDOWS=0          skips the Windows tree. Its libraries (mxml,
#                              bzip2, OpenSSL, libplist) are cross-built once
#                              by scripts/build-mingw-deps.sh into a cache
#                              outside the checkout.
#   WIMBREL_SANITIZERS="address thread" (the default) picks the sanitizer
#                              runs; empty runs none.
#   WIMBREL_CCACHE=0           builds without ccache (by default it is used
#                              when installed, its cache in
#                              /var/cache/wimbrel-ccache, or
#                              ~/.cache/wimbrel-ccache when not root).
#   WIMBREL_TEST_JOBS          tests run at once (by default four times the
#                              cores, at most 16).
#   WIMBREL_FUZZ_SECONDS       seconds each fuzz program runs (0 skips them);
#                              by default 15, less when there are more
#                              programs than cores, so that the runs take
#                              about a minute in all. Needs clang.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

jobs=$(nproc)
# Past sixteen at once the longest tests set the time and the others only
# add load.
test_jobs=${WIMBREL_TEST_JOBS:-$(( jobs * 4 < 16 ? jobs * 4 : 16 ))}
sanitizers=${WIMBREL_SANITIZERS-address thread}
fuzz_seconds=${WIMBREL_FUZZ_SECONDS-}
fuzz_budget=60 # seconds of wall time for all fuzz runs together
windows=${WIMBREL_WINDOWS-1}
fuzz=1
if [ "$fuzz_seconds" = 0 ] || ! command -v clang >/dev/null || ! command -v clang++ >/dev/null; then
  fuzz=0
fi
status=build/status
started=$SECONDS
# stage TEXT: a heading with the minutes since the start.
stage() {
  echo "== $* (at $(( (SECONDS - started) / 60 ))m$(( (SECONDS - started) % 60 ))s)"
}
mkdir -p build
rm -rf "$status"
mkdir -p "$status"

# ccache, when installed (WIMBREL_CCACHE=0 builds without it).
source scripts/ccache.sh

# build DIR TARGET OPTION...: configures DIR and builds TARGET in it.
build() {
  local dir=$1 target=$2; shift 2
  cmake -S . -B "$dir" -G Ninja "${launcher[@]}" "$@" > "$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$jobs" --target "$target"
}

# culler lowers itself to the idle priority (nice 19). The tests run at that
# priority too, so that on a busy machine the servers they start get their
# share of the processors instead of waiting behind the other tests.
# run_ctest STAGE DIR OPTION...: runs the tests of the tree DIR as the stage
# named STAGE, its results in build/status/<n>.xml for the summary.
stages=()
run_ctest() {
  local name=$1 dir=$2; shift 2
  local junit=$PWD/$status/${#stages[@]}.xml
  stages+=("$name=$junit")
  nice -n 19 ctest --test-dir "$dir" --output-junit "$junit" --test-output-size-passed 16384 "$@"
}

# The summary, however the run ends: one line per stage that ran (passed,
# failed, skipped), then the skipped tests grouped by their reason.
summary() {
  if [ ${#stages[@]} -gt 0 ]; then
    echo "== summary"
    python3 scripts/test-summary.py "${stages[@]}" || true
  fi
}

test_options=(-DWIMBREL_BUILD_BENCH=OFF -DWIMBREL_DEBUG_LEVEL=0 -DWIMBREL_OPTIMIZE_TESTS=OFF -DWIMBREL_UNITY_TESTS=ON)
sanitizer_options=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
                   -DCMAKE_C_FLAGS_DEBUG=-O1 -DCMAKE_CXX_FLAGS_DEBUG=-O1
                   -DWIMBREL_BUILD_BENCH=OFF -DWIMBREL_DEBUG_LEVEL=1 -DWIMBREL_OPTIMIZE_TESTS=OFF
                   -DWIMBREL_UNITY_TESTS=ON)
# -O1 is enough for the fuzz smoke run and builds much faster than -O2.
fuzz_options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
              "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -DNDEBUG"
              -DWIMBREL_FUZZ=ON -DWIMBREL_BUILD_TESTS=OFF -DWIMBREL_BUILD_BENCH=OFF -DWIMBREL_BUILD_GUI=OFF
              -DWIMBREL_DEBUG_LEVEL=1)

# The trees after the normal one, each built into build/<name> with its log
# in build/<name>.log; build/status/<name> holds the exit code once done.
background_builds() {
  set +e
  if [ "$windows" != 0 ]; then
    (
      set -e
      mingw_prefix=$(WIMBREL_MINGW_JOBS=$jobs bash scripts/build-mingw-deps.sh)
      build build/windows all -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DWIMBREL_DEBUG_LEVEL=0 -DWIMBREL_MINGW_PREFIX="$mingw_prefix"
    ) > build/windows.log 2>&1
    echo $? > "$status/windows"
  fi
  for s in $sanitizers; do
    # The ThreadSanitizer run covers only the tests labelled "tsan", none of
    # them in the Qt application: it builds only those and what they run.
    if [ "$s" = thread ]; then
      build build/thread tsan_tests "${sanitizer_options[@]}" -DWIMBREL_SANITIZE=thread -DWIMBREL_BUILD_GUI=OFF
    else
      build "build/$s" all "${sanitizer_options[@]}" -DWIMBREL_SANITIZE="$s"
    fi > "build/$s.log" 2>&1
    echo $? > "$status/$s"
  done
  if [ "$fuzz" = 1 ]; then
    build build/fuzz fuzzers "${fuzz_options[@]}" > build/fuzz.log 2>&1
    echo $? > "$status/fuzz"
  fi
}

kill_tree() {
  local child
  for child in $(pgrep -P "$1"); do kill_tree "$child"; done
  kill "$1" 2>/dev/null || true
}

# await NAME: waits for the background build of NAME and fails with its log
# if it failed.
await() {
  local name=$1
  stage "waiting for the $name build"
  while [ ! -f "$status/$name" ]; do
    kill -0 "$background" 2>/dev/null || { echo "the background builds ended before the $name build"; exit 1; }
    sleep 2
  done
  if [ "$(cat "$status/$name")" != 0 ]; then
    tail -100 "build/$name.log"
    echo "the $name build failed: build/$name.log"
    exit 1
  fi
  tail -1 "build/$name.log"
}

stage "normal build"
build build/release all -DCMAKE_BUILD_TYPE=RelWithDebInfo "${test_options[@]}"

( chrt --idle -p 0 "$BASHPID" > /dev/null; background_builds ) &
background=$!
trap 'kill_tree "$background"; summary' EXIT

# Every stage fails when a test it expects is missing: a test program not
# built is a failing test (<program>_NOT_BUILT) under its labels, and the
# Windows tree's tests against the Linux programs fail naming a missing one.
stage "normal tests"
run_ctest "normal tests" build/release -j "$test_jobs" --output-on-failure --no-tests=error

if [ "$windows" != 0 ]; then
  await windows
  stage "Windows tests (under wine)"
  run_ctest "Windows tests" build/windows -j "$jobs" --output-on-failure --no-tests=error
fi

for s in $sanitizers; do
  await "$s"
  stage "$s sanitizer tests"
  if [ "$s" = thread ]; then
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
      run_ctest "thread sanitizer tests" build/thread -j "$test_jobs" --output-on-failure -L tsan --no-tests=error
  else
    ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1" \
      run_ctest "$s sanitizer tests" "build/$s" -j "$test_jobs" --output-on-failure --no-tests=error
  fi
done

if [ "$fuzz" = 0 ]; then
  stage "fuzz smoke run skipped (WIMBREL_FUZZ_SECONDS=0, or clang not found)"
else
  await fuzz
  if [ -z "$fuzz_seconds" ]; then
    programs=$(ctest --test-dir build/fuzz -N -L fuzz | grep -c 'Test *#' || true)
    fuzz_seconds=$(( fuzz_budget * jobs / (programs > 0 ? programs : 1) ))
    fuzz_seconds=$(( fuzz_seconds > 15 ? 15 : fuzz_seconds < 5 ? 5 : fuzz_seconds ))
  fi
  stage "fuzz smoke run (${fuzz_seconds}s per program)"
  cmake -S . -B build/fuzz -G Ninja "${fuzz_options[@]}" -DWIMBREL_FUZZ_SECONDS="$fuzz_seconds" \
    > build/fuzz.configure.log 2>&1 || { cat build/fuzz.configure.log; exit 1; }
  run_ctest "fuzz smoke run" build/fuzz -j "$jobs" --output-on-failure -L fuzz --no-tests=error
fi
wait "$background"
stage "all tests passed"
