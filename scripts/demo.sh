#!/usr/bin/env bash
# Installs what is missing, builds Wimbrel, indexes a folder through culler
# (the indexer and index server) and gleaner (the crawler), then searches it
# over the index-server protocol with the wimbrelquery client.
#
#   bash scripts/demo.sh [FOLDER [QUERY]]
#
# FOLDER defaults to Wimbrel's own source folders and QUERY to "exception guard".
# The index is made anew in build/demo.wbindex and kept (its logs name what
# could not be read); culler's runtime files are made in a scratch folder and
# removed afterwards.
set -euo pipefail
usage='usage: bash scripts/demo.sh [FOLDER [QUERY]]
  Installs what is missing, builds the indexer (culler), the crawler (gleaner,
  sifter) and the query client (wimbrelquery) into build/release/bin, indexes
  FOLDER (default: Wimbrel'"'"'s own sources) in the index build/demo.wbindex
  (made anew, and kept) and searches it for QUERY (default: "exception
  guard"). The query language: build/release/bin/wimbrelquery --help'
case "${1:-}" in
  -h|--help) echo "$usage"; exit 0 ;;
  -*) echo "demo: unknown option $1" >&2; echo "$usage" >&2; exit 2 ;;
esac
if [ $# -gt 2 ]; then echo "demo: at most a folder and a query" >&2; echo "$usage" >&2; exit 2; fi
# The folder is checked, and made whole, before anything is installed or built.
if [ $# -ge 1 ]; then
  [ -d "$1" ] || { echo "demo: no folder $1: name a folder to index (bash scripts/demo.sh --help)" >&2; exit 2; }
  folder=$(cd "$1" && pwd)
fi
cd "$(dirname "$0")/.."
top=$(pwd)
query=${2:-exception guard}
if [ $# -ge 1 ]; then
  folders=("$folder")
else
  folders=()
  for dir in "$top"/*/; do
    if [ -f "$dir/CMakeLists.txt" ]; then folders+=("${dir%/}"); fi
  done
fi

./scripts/install-deps.sh
# Compiles through ccache when installed, as the test command does.
source scripts/ccache.sh
mkdir -p build
cmake -S . -B build/release -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWIMBREL_BUILD_BENCH=OFF -DWIMBREL_DEBUG_LEVEL=0 \
  > build/release.configure.log 2>&1 \
  || { cat build/release.configure.log; exit 1; }
# Only what the run uses: the indexer, the crawler with its importer helper
# and plug-ins, and the query client.
cmake --build build/release -j "$(nproc)" --target culler gleaner sifter importers wimbrelquery

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -m 700 "$scratch/run"
# culler's launch files live in the private runtime folder.
export XDG_RUNTIME_DIR="$scratch/run"
index="$top/build/demo.wbindex"
rm -rf "$index"

query_tool=build/release/bin/wimbrelquery
echo
echo "Indexing ${folders[*]} through culler and gleaner"
"$query_tool" index "${folders[@]}" --index "$index"
if [ $# -eq 0 ] && grep -q 'the file cannot be read' "$index/WimbrelCrawler.log" 2>/dev/null; then
  echo "(Wimbrel's own sources hold test files that are broken on purpose: those are the files that could not be read.)"
fi
echo
echo "Searching for: $query"
"$query_tool" search --index "$index" "$query" --max 10
echo
echo "The index stays in $index: search it again with"
echo "  $top/$query_tool search --index $index WORDS..."
