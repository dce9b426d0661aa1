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
# A server started by the binary itself would inherit its output pipe and hold it open for seconds
# after the binary ends (CTest waits for that); one started here, detached from every stream and
# kept a little while after its last client, serves this binary and the next ones. When one runs
# already this start fails at once and changes nothing.
start_server() { wineserver -p10 </dev/null >/dev/null 2>&1 || true; }
mkdir -p "$WINEPREFIX"
if [ ! -f "$WINEPREFIX/.vlt-ready" ]; then
  (
    flock 9
    if [ ! -f "$WINEPREFIX/.vlt-ready" ]; then
      # Nothing Wine starts here may keep the lock (fd 9) or a stream of this runner.
      start_server 9>&-
      wineboot -i </dev/null >/dev/null 2>&1 9>&-
      touch "$WINEPREFIX/.vlt-ready"
    fi
  ) 9>"$WINEPREFIX.lock"
fi
start_server
exec wine "$binary" "$@"
