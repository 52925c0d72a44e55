#!/usr/bin/env bash
# Installs what is missing, builds Wimbrel and runs every test: first the
# normal build, then the AddressSanitizer + UBSan build, then the tests
# labelled "tsan" under ThreadSanitizer. The Windows tree (mingw-w64) is built
# after the normal build, with the libraries scripts/build-mingw-deps.sh
# cross-builds into its cache, and its tests run under wine;
# WIMBREL_WINDOWS=0 skips it.
# WIMBREL_SANITIZERS="address thread" (the default) picks the sanitizer runs;
# set it empty to run the normal build only.
# Last, when clang is there, the fuzz programs run from their seeds, all at
# once, and any crash fails the script. Each runs WIMBREL_FUZZ_SECONDS (0
# skips them); by default 15 s, less when there are more programs than cores,
# so that the runs take about a minute in all.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

jobs=$(nproc)
sanitizers=${WIMBREL_SANITIZERS-address thread}
fuzz_seconds=${WIMBREL_FUZZ_SECONDS-}
fuzz_budget=60 # seconds of wall time for all fuzz runs together

build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" > "$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
  cmake --build "$dir" -j "$jobs"
}
mkdir -p build

# culler lowers itself to the idle priority (nice 19). The tests run at that
# priority too, so that on a busy machine the servers they start get their
# share of the processors instead of waiting behind the other tests.
run_ctest() {
  nice -n 19 ctest "$@"
}

echo "== normal build"
build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_ctest --test-dir build/release -j "$jobs" --output-on-failure --no-tests=error

if [ "${WIMBREL_WINDOWS-1}" != 0 ]; then
  echo "== Windows build (mingw-w64, tests under wine)"
  # mxml, bzip2 and OpenSSL for mingw-w64: built once into a cache outside
  # the checkout (about 7 minutes on 2 cores), then reused.
  mingw_prefix=$(bash scripts/build-mingw-deps.sh)
  build build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DWIMBREL_MINGW_PREFIX="$mingw_prefix"
  run_ctest --test-dir build/windows -j "$jobs" --output-on-failure --no-tests=error
fi

for s in $sanitizers; do
  echo "== $s sanitizer build"
  # The ThreadSanitizer run covers only tests labelled "tsan", none of
  # them in the Qt application: it does not build it.
  gui=ON
  [ "$s" = thread ] && gui=OFF
  build "build/$s" -DCMAKE_BUILD_TYPE=Debug -DWIMBREL_SANITIZE="$s" -DWIMBREL_BUILD_BENCH=OFF -DWIMBREL_BUILD_GUI=$gui
  if [ "$s" = thread ]; then
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
      run_ctest --test-dir "build/$s" -j "$jobs" --output-on-failure -L tsan --no-tests=ignore
  else
    ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1" \
      run_ctest --test-dir "build/$s" -j "$jobs" --output-on-failure --no-tests=error
  fi
done

if [ "$fuzz_seconds" = 0 ]; then
  echo "== fuzz smoke run skipped (WIMBREL_FUZZ_SECONDS=0)"
elif ! command -v clang >/dev/null || ! command -v clang++ >/dev/null; then
  echo "== fuzz smoke run skipped: clang not found"
else
  echo "== fuzz build"
  fuzz_options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
                -DWIMBREL_FUZZ=ON -DWIMBREL_BUILD_TESTS=OFF -DWIMBREL_BUILD_BENCH=OFF -DWIMBREL_BUILD_GUI=OFF)
  build build/fuzz "${fuzz_options[@]}"
  if [ -z "$fuzz_seconds" ]; then
    programs=$(ctest --test-dir build/fuzz -N -L fuzz | grep -c 'Test *#' || true)
    fuzz_seconds=$(( fuzz_budget * jobs / (programs > 0 ? programs : 1) ))
    fuzz_seconds=$(( fuzz_seconds > 15 ? 15 : fuzz_seconds < 5 ? 5 : fuzz_seconds ))
  fi
  echo "== fuzz smoke run (${fuzz_seconds}s per program)"
  build build/fuzz "${fuzz_options[@]}" -DWIMBREL_FUZZ_SECONDS="$fuzz_seconds"
  run_ctest --test-dir build/fuzz -j "$jobs" --output-on-failure -L fuzz --no-tests=error
fi
