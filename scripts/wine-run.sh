#!/usr/bin/env bash
# Runs a Windows program of the Windows tree under wine: a scratch prefix
# (WIMBREL_WINEPREFIX, default /tmp/wimbrel-wine-<uid>), made once under a
# lock, with a home folder of its own (<prefix>-home), no debug output, no
# Mono or Gecko prompts.
set -euo pipefail
prefix=${WIMBREL_WINEPREFIX:-/tmp/wimbrel-wine-$(id -u)}
wine=/usr/lib/wine/wine64
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Wine links the Windows user's Documents, Desktop... to $HOME. Tests point
# HOME at scratch folders that go away; a home of the prefix's own keeps
# those folders where the programs and their tests find them.
export HOME=$prefix-home
mkdir -p "$HOME"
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
