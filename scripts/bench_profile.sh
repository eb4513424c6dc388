#!/usr/bin/env bash
# Where a request's cost goes, for the notes beside BENCHMARKS.md: the Release example host and
# nginx at 4 workers on loopback ports the system picks, each under wrk at 64 connections for a
# 512-byte file and a generated 403 (plain HTTP), first with `strace -c -f` attached (system
# calls per request), then, on the host, `perf record` of the CPU clock (its hottest symbols).
# Bounded: each run lasts a few seconds, and every process started here is stopped on exit.
# Usage: scripts/bench_profile.sh [seconds per run, default 3]  (after scripts/bench.sh built Release)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-3}
rel="$root/build/release"
out="$rel/bench_profile"
rm -rf "$out"
mkdir -p "$out/site/demo" "$out/nginx/temp"
head -c 512 /dev/zero | tr '\0' 'x' > "$out/site/demo/small.html"
source "$root/scripts/bench_common.sh"

port=$(free_port)
"$rel/examples/host/connector_example_host" --profile loopbackHttp --port "$port" --content "$out/site/demo" \
  > "$out/host.log" 2>&1 &
host_pid=$!
pids+=("$host_pid")
link=$(wait_link "$out/host.log" http "$port")
cookie=$(session_cookie "$link")
base="${link%%\?*}"
# The file cache serves a file from memory only once it has been left alone for 2 s.
sleep 2.5

nginx_port=$(free_port)
cat > "$out/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 4;
pid $out/nginx/nginx.pid;
error_log $out/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000;
  client_body_temp_path $out/nginx/temp; proxy_temp_path $out/nginx/temp; fastcgi_temp_path $out/nginx/temp;
  uwsgi_temp_path $out/nginx/temp; scgi_temp_path $out/nginx/temp;
  server { listen 127.0.0.1:$nginx_port; root $out/site;
    location = /generated { default_type text/plain; return 403 "Forbidden: this link was already used or has expired."; } }
}
CONF
nginx -c "$out/nginx/nginx.conf" -p "$out/nginx" -e "$out/nginx/error.log" &
nginx_pid=$!
pids+=("$nginx_pid")
for _ in $(seq 1 200); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port/demo/small.html" && break; sleep 0.05; done
for _ in $(seq 1 100); do [ "$(pgrep -c -P "$nginx_pid")" -ge 4 ] && break; sleep 0.02; done
mapfile -t workers < <(pgrep -P "$nginx_pid")

all_traced() {  # pid...: every thread of each has a tracer
  local p f
  for p in "$@"; do
    for f in /proc/"$p"/task/*/status; do grep -qs '^TracerPid:[[:space:]]*0$' "$f" && return 1; done
  done
  return 0
}
# name url cookie pid...: system calls of the pids (all their threads) over one wrk run
traced() {
  local name=$1 url=$2 with_cookie=$3
  shift 3
  local extra=() attach=()
  [ -n "$with_cookie" ] && extra=(-H "Cookie: $with_cookie")
  for p in "$@"; do attach+=(-p "$p"); done
  strace -c -f -o "$out/strace_$name.txt" "${attach[@]}" &
  local strace_pid=$!
  # The load starts once strace has attached to every thread of every process.
  for _ in $(seq 1 250); do all_traced "$@" && break; sleep 0.02; done
  timeout $((seconds + 20)) wrk -t 4 -c 64 -d "${seconds}s" "${extra[@]}" "$url" > "$out/wrk_strace_$name.txt" 2>&1 || true
  kill -INT "$strace_pid" 2>/dev/null || true
  wait "$strace_pid" 2>/dev/null || true
  local requests calls
  requests=$(sed -n 's/^ *\([0-9]*\) requests in.*/\1/p' "$out/wrk_strace_$name.txt")
  calls=$(awk '$NF == "total" { print $(NF-2) }' "$out/strace_$name.txt")
  echo "$name: $calls system calls for $requests requests: $(awk -v c="$calls" -v r="$requests" 'BEGIN { printf "%.2f", c / r }') per request"
}
traced connector_static "${base}small.html" "$cookie" "$host_pid"
traced nginx_static "http://127.0.0.1:$nginx_port/demo/small.html" "" "${workers[@]}"
traced connector_generated "${base}small.html" "" "$host_pid"
traced nginx_generated "http://127.0.0.1:$nginx_port/generated" "" "${workers[@]}"

# The host's hottest symbols under load (user space; the kernel's share needs perf_event_paranoid < 2).
sampled() {  # name url cookie
  local extra=()
  [ -n "$3" ] && extra=(-H "Cookie: $3")
  timeout $((seconds + 20)) perf record -q -e cpu-clock -F 2999 -g -p "$host_pid" -o "$out/perf_$1.data" \
    -- sleep "$seconds" > /dev/null 2>&1 &
  local perf_pid=$!
  timeout $((seconds + 20)) wrk -t 4 -c 64 -d "${seconds}s" "${extra[@]}" "$2" > "$out/wrk_perf_$1.txt" 2>&1 || true
  wait "$perf_pid" 2>/dev/null || true
  local report=(perf report -i "$out/perf_$1.data" --no-children --stdio -g none)
  { "${report[@]}" --sort dso 2>/dev/null | grep -E '^ +[0-9.]+%' | head -8
    echo
    "${report[@]}" --sort symbol 2>/dev/null | grep -E '^ +[0-9.]+%' | head -30; } \
    | sed 's/ *- *- *$//; s/ *$//' > "$out/perf_$1_top.txt" || true
  echo "$1: shares by library, then the hottest symbols:"
  cat "$out/perf_$1_top.txt"
}
if perf record -q -e cpu-clock -o "$out/perf_check.data" -- true > /dev/null 2>&1; then
  sampled connector_static "${base}small.html" "$cookie"
  sampled connector_generated "${base}small.html" ""
fi
