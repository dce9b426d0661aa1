#!/usr/bin/env bash
# Runs one cross-built Windows binary under Wine, quietly, in the prefix named by VLT_WINEPREFIX
# (default: wineprefix at the root of the binary's build tree, found from the CMake cache). The
# first runner creates the prefix under a lock, so that binaries may run in parallel.
set -euo pipefail
binary=$1
shift
if [ -z "${VLT_WINEPREFIX:-}" ]; then
  dir=$(cd "$(dirname "$binary")" && pwd)
  while [ "$dir" != "/" ] && [ ! -f "$dir/CMakeCache.txt" ]; do dir=$(dirname "$dir"); done
  VLT_WINEPREFIX=$dir/wineprefix
fi
export WINEPREFIX=$VLT_WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/.vlt-ready" ]; then
  (
    flock 9
    if [ ! -f "$WINEPREFIX/.vlt-ready" ]; then
      wineboot -i >/dev/null 2>&1
      touch "$WINEPREFIX/.vlt-ready"
    fi
  ) 9>"$WINEPREFIX.lock"
fi
exec wine "$binary" "$@"
