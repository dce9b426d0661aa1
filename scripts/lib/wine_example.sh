#!/usr/bin/env bash
# The Windows build's chat server under Wine, serving the Linux load client over loopback: the
# server (chat_server.exe with vlt.dll) picks a free port, the native bots run a short chat load
# against it and must get every line back intact, then the server is asked to stop (Ctrl-C) and
# must stop cleanly. Exits non-zero on any failure.
#   scripts/lib/wine_example.sh <mingw32 build dir> <native bots binary>
set -euo pipefail
build=$(cd "$1" && pwd)
bots=$2
run=$build/example-run
rm -rf "$run"
mkdir -p "$run"
cp "$build/examples/chat_server/chat_server.exe" "$build/engine/vlt.dll" "$run/"
export VLT_WINEPREFIX=$build/wineprefix

"$(dirname "$0")/../../cmake/wine-run.sh" "$run/chat_server.exe" --port 0 >"$run/server.log" 2>&1 &
server=$!
stop_server() {
  if kill -0 "$server" 2>/dev/null; then
    kill -INT "$server" 2>/dev/null || true
    for _ in $(seq 1 150); do
      kill -0 "$server" 2>/dev/null || return 0
      sleep 0.2
    done
    kill -KILL "$server" 2>/dev/null || true
  fi
}
trap stop_server EXIT

port=""
for _ in $(seq 1 300); do
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' "$run/server.log")
  [ -z "$port" ] || break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.2
done
if [ -z "$port" ]; then
  echo "wine example: the server did not start listening"
  cat "$run/server.log"
  exit 1
fi
echo "wine example: chat_server.exe listens on port $port under Wine"
timeout 120 "$bots" --port "$port" --clients 20 --rate 10 --duration 3 --progress lines
stop_server
trap - EXIT
if ! grep -q "stopped cleanly" "$run/server.log"; then
  echo "wine example: the server did not stop cleanly"
  cat "$run/server.log"
  exit 1
fi
echo "wine example: PASS (the server stopped cleanly)"
