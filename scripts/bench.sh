#!/usr/bin/env bash
# Builds the developer benchmarks (bench/) in build/bench and runs them, each
# with its default figures; the test command does not build them.
#
#   bash scripts/bench.sh [NAME...]    e.g. bash scripts/bench.sh engine_bench
#
# Each benchmark takes options of its own (see the comment at the top of its
# source); run build/bench/bench/NAME directly to pass them.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
source scripts/ccache.sh
mkdir -p build
cmake -S . -B build/bench -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  > build/bench.configure.log 2>&1 || { cat build/bench.configure.log; exit 1; }
cmake --build build/bench -j "$(nproc)" --target benchmarks
if [ $# -eq 0 ]; then
  set -- $(cd build/bench/bench && find . -maxdepth 1 -type f -perm -u+x -name '*_bench' -printf '%f\n' | sort)
fi
for name in "$@"; do
  echo "== $name"
  build/bench/bench/"$name"
done
