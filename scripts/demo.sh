#!/usr/bin/env bash
# Installs what is missing, builds Wimbrel, indexes a folder with the index
# engine and searches it.
#
#   bash scripts/demo.sh [FOLDER [QUERY]]
#
# FOLDER defaults to the source of Wimbrel's foundation library and QUERY to "exception guard".
# The index is made in a scratch folder and removed afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
folder=${1:-$top/foundation}
query=${2:-exception guard}

./scripts/install-deps.sh
mkdir -p build
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > build/release.configure.log 2>&1 \
  || { cat build/release.configure.log; exit 1; }
cmake --build build/release -j "$(nproc)"

[ -d "$folder" ] || { echo "demo: no folder $folder" >&2; exit 2; }
index=$(mktemp -d)
trap 'rm -rf "$index"' EXIT

echo
echo "Indexing the text files of $folder, then searching for: $query"
build/release/bench/engine_bench --folder "$folder" --index "$index/index" --runs 1 --query "$query" \
  | awk '
      /^corpus.documents / { print "documents indexed: " $2 }
      /^corpus.text_mb /   { print "text indexed (MB): " $2 }
      /^answer.hits /      { print "documents found:   " $2 }
      /^answer.hit /       { if (++shown <= 10) printf "  rank %.3f  %s\n", $2, $4 }
      END                  { if (shown > 10) print "  ..." }'
echo
echo "Indexing and searching here run inside one process through the index"
echo "engine; the indexer server, crawler and search clients are not built yet."
