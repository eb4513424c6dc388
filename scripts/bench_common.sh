# shellcheck shell=bash
# Helpers of the benchmark scripts (sourced by scripts/bench.sh and scripts/bench_profile.sh):
# loopback ports the system picks, the example host's one-time link and session cookie, and the
# servers a script started, stopped by its exit trap whatever happens (an interrupt included).
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wait_link() {  # log scheme port: prints the one-time link once the host has printed it
  local l
  for _ in $(seq 1 200); do
    l=$(grep -o "$2://127.0.0.1:$3/[^ ]*nonce=[^ ]*" "$1" | tail -1 || true)
    [ -n "$l" ] && { echo "$l"; return 0; }
    sleep 0.05
  done
  echo "the example host printed no link" >&2
  cat "$1" >&2
  return 1
}
# The one-time link gives a session cookie; wrk sends it with every request for the file.
session_cookie() { curl -sk -o /dev/null -D - "$1" | tr -d '\r' | sed -n 's/^[Ss]et-[Cc]ookie: \([^;]*\).*/\1/p' | head -1; }
