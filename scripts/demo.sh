#!/usr/bin/env bash
# Installs what is missing, builds Wimbrel and shows what runs so far.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
mkdir -p build
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > build/release.configure.log 2>&1 \
  || { cat build/release.configure.log; exit 1; }
cmake --build build/release -j "$(nproc)"

echo
echo "Wimbrel is built in build/release."
echo "The foundation library and the index engine are built and tested; the"
echo "indexer and the search clients are not written yet, so there is no"
echo "program yet that indexes a folder and searches it."
