#!/usr/bin/env bash
# Builds the Release flavour, runs the Google Benchmark suite, the first-start probe and the
# endpoint load test (wrk against the example host and against nginx serving the same file, both
# on loopback ports found free), writes JSON to build/release/bench and regenerates BENCHMARKS.md.
# Usage: scripts/bench.sh [seconds per wrk run, default 3]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-3}
"$root/scripts/install-deps.sh" bench
"$root/scripts/build.sh" release
rel="$root/build/release"
out="$rel/bench"
rm -rf "$out"
mkdir -p "$out"

echo "=== benchmarks"
"$rel/benchmarks/connector_benchmarks" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_out="$out/benchmarks.json" --benchmark_out_format=json

echo "=== first start, five processes"
for _ in 1 2 3 4 5; do "$rel/benchmarks/connector_first_start"; done > "$out/first_start.jsonl"

echo "=== endpoint load test"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
site="$out/site"
mkdir -p "$site/demo"
head -c 512 /dev/zero | tr '\0' 'x' > "$site/demo/small.html"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

nginx_port=$(free_port)
nginx_tls_port=$(free_port)
mkdir -p "$out/nginx"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 \
  -keyout "$out/nginx/key.pem" -out "$out/nginx/cert.pem" 2>/dev/null
cat > "$out/nginx/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $out/nginx/nginx.pid;
error_log $out/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $out/nginx; proxy_temp_path $out/nginx; fastcgi_temp_path $out/nginx;
  uwsgi_temp_path $out/nginx; scgi_temp_path $out/nginx;
  server { listen 127.0.0.1:$nginx_port; root $site;
    location = /generated { default_type text/plain; return 403 "Forbidden: this link was already used or has expired."; } }
  server { listen 127.0.0.1:$nginx_tls_port ssl; root $site;
    ssl_certificate $out/nginx/cert.pem; ssl_certificate_key $out/nginx/key.pem; }
}
CONF
nginx -c "$out/nginx/nginx.conf" -p "$out/nginx" &
pids+=($!)

host_port=$(free_port)
"$rel/examples/host/connector_example_host" --profile loopbackHttp --port "$host_port" \
  --content "$site/demo" > "$out/host.log" 2>&1 &
host_pid=$!
pids+=($host_pid)
link=""
for _ in $(seq 1 200); do
  link=$(grep -o "http://127.0.0.1:$host_port/[^ ]*nonce=[^ ]*" "$out/host.log" | tail -1 || true)
  [ -n "$link" ] && break
  sleep 0.05
done
[ -n "$link" ] || { echo "the example host printed no link" >&2; cat "$out/host.log" >&2; exit 1; }
# Threads of the idle host: its main thread, the connector's queue and the server's.
ls "/proc/$host_pid/task" | wc -l > "$out/host_threads.txt"
# The one-time link gives a session cookie; wrk sends it with every request.
cookie=$(curl -s -o /dev/null -D - "$link" | tr -d '\r' | sed -n 's/^[Ss]et-[Cc]ookie: \([^;]*\).*/\1/p' | head -1)
base="${link%%\?*}"
for _ in $(seq 1 200); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port/demo/small.html" && break; sleep 0.05; done

run_wrk() {  # name url connections [no-cookie]
  local extra=()
  [ -n "$cookie" ] && [ -z "${4:-}" ] && extra=(-H "Cookie: $cookie")
  wrk -t "$(( $3 < 4 ? $3 : 4 ))" -c "$3" -d "${seconds}s" --latency "${extra[@]}" "$2" > "$out/wrk_$1_$3.txt" 2>&1 || true
}
for c in 1 16 64; do
  run_wrk connector_static "${base}small.html" "$c"
  run_wrk nginx_static "http://127.0.0.1:$nginx_port/demo/small.html" "$c"
  # A small response made by code, no file: without the session cookie the nonce filter
  # answers 403 with a short text; nginx returns the same from its configuration.
  run_wrk connector_generated "${base}small.html" "$c" no-cookie
  run_wrk nginx_generated "http://127.0.0.1:$nginx_port/generated" "$c"
done

# TLS handshakes: the host on its HTTPS profile, nginx with a certificate of the same kind
# (ECDSA P-256, made above), each connection a new handshake; curl reports connect and
# handshake times.
tls_port=$(free_port)
"$rel/examples/host/connector_example_host" --profile loopbackHttps --port "$tls_port" \
  --content "$site/demo" --certificates "$out/certs" > "$out/host_tls.log" 2>&1 &
pids+=($!)
handshakes() {  # url: one line a connection, handshake seconds
  for _ in $(seq 1 25); do
    curl -sk -o /dev/null -w '%{time_connect} %{time_appconnect}\n' "$1" || true
  done | awk '$2 > 0 { print $2 - $1 }'
}
for _ in $(seq 1 200); do curl -sk -o /dev/null "https://127.0.0.1:$tls_port/" && break; sleep 0.05; done
for _ in $(seq 1 200); do curl -sk -o /dev/null "https://127.0.0.1:$nginx_tls_port/demo/small.html" && break; sleep 0.05; done
handshakes "https://127.0.0.1:$tls_port/" > "$out/tls_connector.txt"
handshakes "https://127.0.0.1:$nginx_tls_port/demo/small.html" > "$out/tls_nginx.txt"
python3 - "$out" <<'PY'
import json, statistics, sys
out = sys.argv[1]
def median_ms(name):
    values = [float(v) for v in open(f"{out}/{name}") if v.strip()]
    return statistics.median(values) * 1e3 if values else None
json.dump({"connector_ms": median_ms("tls_connector.txt"), "nginx_ms": median_ms("tls_nginx.txt")},
          open(f"{out}/tls_handshake.json", "w"))
PY

curl -s -o "$out/connector_static_check.txt" -w '%{http_code}\n' -H "Cookie: $cookie" "${base}small.html" \
  > "$out/connector_static_status.txt" || true
cleanup
pids=()

echo "=== report"
python3 "$root/scripts/bench_report.py" "$out" "$root/BENCHMARKS.md"
echo "wrote $root/BENCHMARKS.md"
