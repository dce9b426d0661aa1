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
  [ "$dir" != "/" ] || dir=$(cd "$(dirname "$binary")" && pwd)  # not in a build tree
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
# A server started by the binary itself would inherit its output pipe and hold it open for seconds
# after the binary ends (CTest waits for that); one started here, detached from every stream and
# kept a little while after its last client, serves this binary and the next ones. When one runs
# already this start fails at once and changes nothing.
wineserver -p10 </dev/null >/dev/null 2>&1 || true
exec wine "$binary" "$@"
