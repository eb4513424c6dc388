#!/usr/bin/env bash
# The page channel beside Node's `ws` server (from the npm registry, the baseline) in the same run,
# on loopback ports found free: echo round trip (p50, p99) and messages per second on one
# connection, the time until the last of 1000 subscribers has a broadcast, and resident memory per
# idle connection (scripts/bench_messaging.js). Writes messaging_connector.json and
# messaging_ws.json into <out>; bench_report.py turns them into rows.
# Usage: scripts/bench_messaging.sh <Release build folder> <out folder>
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rel=${1:?Release build folder}
out=${2:?out folder}
mkdir -p "$out"
node_dir="$rel/bench-node"
if [ ! -d "$node_dir/node_modules/ws" ]; then
  npm install --prefix "$node_dir" --no-audit --no-fund --silent ws@8 > /dev/null
fi
export NODE_PATH="$node_dir/node_modules"
hard=$(ulimit -Hn)
[ "$hard" = unlimited ] && hard=65536
ulimit -n "$(( hard < 16384 ? hard : 16384 ))"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  # The host's endless standard input is a process of this shell too: waiting would never end.
  pkill -P $$ -x sleep 2>/dev/null || true
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT

port=$(free_port)
# The host reads its standard input for "new link" requests: it gets one that never ends.
sleep infinity | "$rel/examples/host/connector_example_host" --profile loopbackHttp --port "$port" \
  > "$out/messaging_host.log" 2>&1 &
pids+=($!)
link=""
for _ in $(seq 1 200); do
  link=$(grep -o "http://127.0.0.1:$port/[^ ]*nonce=[^ ]*" "$out/messaging_host.log" | tail -1 || true)
  [ -n "$link" ] && break
  sleep 0.05
done
[ -n "$link" ] || { echo "the example host printed no link" >&2; cat "$out/messaging_host.log" >&2; exit 1; }
host_pid=$(pgrep -n -f "connector_example_host --profile loopbackHttp --port $port")
cookie=$(curl -s -o /dev/null -D - "$link" | tr -d '\r' | sed -n 's/^[Ss]et-[Cc]ookie: \([^;]*\).*/\1/p' | head -1)
node "$root/scripts/bench_messaging.js" --url "ws://127.0.0.1:$port/messaging/v1" --pid "$host_pid" \
  --cookie "$cookie" --origin "http://127.0.0.1:$port" > "$out/messaging_connector.json"

ws_port=$(free_port)
node "$root/scripts/bench_messaging_baseline.js" "$ws_port" > "$out/messaging_ws.log" 2>&1 &
ws_pid=$!
pids+=($ws_pid)
for _ in $(seq 1 200); do
  grep -q listening "$out/messaging_ws.log" && break
  sleep 0.05
done
node "$root/scripts/bench_messaging.js" --url "ws://127.0.0.1:$ws_port/" --pid "$ws_pid" \
  > "$out/messaging_ws.json"
echo "messaging: connector $(cat "$out/messaging_connector.json")"
echo "messaging: ws        $(cat "$out/messaging_ws.json")"
