#!/usr/bin/env bash
# Runs a Windows program of the Windows tree under wine: a scratch prefix
# (WIMBREL_WINEPREFIX, default /tmp/wimbrel-wine-<uid>), made once under a
# lock, no debug output, no Mono or Gecko prompts.
set -euo pipefail
prefix=${WIMBREL_WINEPREFIX:-/tmp/wimbrel-wine-$(id -u)}
wine=/usr/lib/wine/wine64
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$prefix/.wimbrel-ready" ]; then
  mkdir -p "$(dirname "$prefix")"
  (
    flock 9
    if [ ! -f "$prefix/.wimbrel-ready" ]; then
      "$wine" wineboot --init > /dev/null 2>&1 || true
      /usr/lib/wine/wineserver -w || true
      touch "$prefix/.wimbrel-ready"
    fi
  ) 9> "$prefix.lock"
fi
exec "$wine" "$@"
