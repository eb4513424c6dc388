#!/usr/bin/env bash
# Builds the Release flavour, runs the Google Benchmark suite, the first-start probe and the
# endpoint measurements, each beside nginx in the same run on loopback ports found free: wrk over
# plain HTTP and HTTPS (requests per second, p99, CPU per request), 10,000 idle kept-alive
# connections (scripts/bench_idle.py), TLS handshakes and resumption (scripts/bench_tls.py), and
# the example host's start and stop (scripts/bench_start_stop.py). Writes the figures to
# build/release/bench and regenerates BENCHMARKS.md.
# Usage: scripts/bench.sh [seconds per wrk run, default 3]
# BENCH_SKIP_SUITE=1 runs the endpoint part alone and leaves BENCHMARKS.md as it is.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-3}
"$root/scripts/install-deps.sh" bench
"$root/scripts/build.sh" release
rel="$root/build/release"
out="$rel/bench"
rm -rf "$out"
mkdir -p "$out"

if [ -z "${BENCH_SKIP_SUITE:-}" ]; then
echo "=== benchmarks"
"$rel/benchmarks/connector_benchmarks" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_out="$out/benchmarks.json" --benchmark_out_format=json

echo "=== first start, five processes"
for _ in 1 2 3 4 5; do "$rel/benchmarks/connector_first_start"; done > "$out/first_start.jsonl"
fi

echo "=== endpoint load test"
cat /proc/loadavg > "$out/loadavg_endpoint_start.txt"
# 10,000 held connections need that many descriptors on each side.
hard=$(ulimit -Hn)
[ "$hard" = unlimited ] && hard=65536
ulimit -n "$(( hard < 65536 ? hard : 65536 ))"
idle_count=$(( $(ulimit -n) - 100 < 10000 ? $(ulimit -n) - 100 : 10000 ))
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
site="$out/site"
mkdir -p "$site/demo"
head -c 512 /dev/zero | tr '\0' 'x' > "$site/demo/small.html"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT
host="$rel/examples/host/connector_example_host"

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
threads_of() { awk '/^Threads:/ { print $2 }' "/proc/$1/status"; }
# CPU clock ticks (user + system) of the given processes, all their threads.
cpu_ticks() {
  local t=0 v
  for p in "$@"; do
    v=$(awk '{ print $14 + $15 }' "/proc/$p/stat" 2>/dev/null || true)
    t=$((t + ${v:-0}))
  done
  echo "$t"
}

host_port=$(free_port)
"$host" --profile loopbackHttp --port "$host_port" --content "$site/demo" > "$out/host.log" 2>&1 &
host_pid=$!
pids+=($host_pid)
tls_port=$(free_port)
"$host" --profile loopbackHttps --port "$tls_port" --content "$site/demo" --certificates "$out/certs" \
  > "$out/host_tls.log" 2>&1 &
tls_pid=$!
pids+=($tls_pid)
link=$(wait_link "$out/host.log" http "$host_port")
tls_link=$(wait_link "$out/host_tls.log" https "$tls_port")
sleep 0.5
# Threads of the idle hosts before their first request, and again after the load below.
{ threads_of "$host_pid"; threads_of "$tls_pid"; } > "$out/host_threads_idle.txt"
threads_of "$host_pid" > "$out/host_threads.txt"
cat /proc/"$host_pid"/task/*/comm | sort | uniq -c > "$out/host_thread_names.txt"
cookie=$(session_cookie "$link")
tls_cookie=$(session_cookie "$tls_link")
base="${link%%\?*}"
tls_base="${tls_link%%\?*}"

# nginx gets a certificate of the same kind as the one the host generated.
mkdir -p "$out/nginx"
host_cert=$(openssl x509 -in "$out/certs/cert.pem" -noout -text)
if grep -q id-ecPublicKey <<< "$host_cert"; then
  curve=$(sed -n 's/.*ASN1 OID: *\([^ ]*\).*/\1/p' <<< "$host_cert" | head -1)
  newkey=(-newkey ec -pkeyopt "ec_paramgen_curve:${curve:-prime256v1}")
else
  bits=$(sed -n 's/.*Public-Key: (\([0-9]*\) bit).*/\1/p' <<< "$host_cert" | head -1)
  newkey=(-newkey "rsa:${bits:-2048}")
fi
openssl req -x509 "${newkey[@]}" -sha256 -nodes -days 1 -subj /CN=127.0.0.1 \
  -keyout "$out/nginx/key.pem" -out "$out/nginx/cert.pem" 2>/dev/null
openssl x509 -in "$out/nginx/cert.pem" -noout -text | grep -E 'Public Key Algorithm|Public-Key|ASN1 OID|Signature Algorithm' \
  | sort -u > "$out/nginx/cert_kind.txt"
nginx_port=$(free_port)
nginx_tls_port=$(free_port)
cat > "$out/nginx/nginx.conf" <<CONF
daemon off;
worker_processes auto;
worker_rlimit_nofile $(ulimit -n);
pid $out/nginx/nginx.pid;
error_log $out/nginx/error.log;
events { worker_connections 16384; }
http {
  access_log off;
  client_body_temp_path $out/nginx; proxy_temp_path $out/nginx; fastcgi_temp_path $out/nginx;
  uwsgi_temp_path $out/nginx; scgi_temp_path $out/nginx;
  server { listen 127.0.0.1:$nginx_port; root $site;
    location = /generated { default_type text/plain; return 403 "Forbidden: this link was already used or has expired."; } }
  server { listen 127.0.0.1:$nginx_tls_port ssl; root $site;
    ssl_certificate $out/nginx/cert.pem; ssl_certificate_key $out/nginx/key.pem;
    # The host's policy, TLS 1.2 or newer; Debian's nginx would leave 1.3 out.
    ssl_protocols TLSv1.2 TLSv1.3;
    location = /generated { default_type text/plain; return 403 "Forbidden: this link was already used or has expired."; } }
}
CONF
nginx -c "$out/nginx/nginx.conf" -p "$out/nginx" &
nginx_pid=$!
pids+=($nginx_pid)
for _ in $(seq 1 200); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port/demo/small.html" && break; sleep 0.05; done
for _ in $(seq 1 200); do curl -sk -o /dev/null "https://127.0.0.1:$nginx_tls_port/demo/small.html" && break; sleep 0.05; done
mapfile -t nginx_workers < <(pgrep -P "$nginx_pid")
nginx_worker_list=$(IFS=,; echo "${nginx_workers[*]}")

run_wrk() {  # name url connections cookie pid...: wrk's output, and the CPU ticks of the pids around it
  local name=$1 url=$2 c=$3 with_cookie=$4 before
  shift 4
  local extra=()
  [ -n "$with_cookie" ] && extra=(-H "Cookie: $with_cookie")
  before=$(cpu_ticks "$@")
  wrk -t "$(( c < 4 ? c : 4 ))" -c "$c" -d "${seconds}s" --latency "${extra[@]}" "$url" > "$out/wrk_${name}_$c.txt" 2>&1 || true
  echo "$before $(cpu_ticks "$@") $(getconf CLK_TCK)" > "$out/cpu_${name}_$c.txt"
}
for c in 1 16 64; do
  run_wrk connector_static "${base}small.html" "$c" "$cookie" "$host_pid"
  run_wrk nginx_static "http://127.0.0.1:$nginx_port/demo/small.html" "$c" "" "${nginx_workers[@]}"
  # A small response made by code, no file: without the session cookie the nonce filter
  # answers 403 with a short text; nginx returns the same from its configuration.
  run_wrk connector_generated "${base}small.html" "$c" "" "$host_pid"
  run_wrk nginx_generated "http://127.0.0.1:$nginx_port/generated" "$c" "" "${nginx_workers[@]}"
  run_wrk connector_tls_static "${tls_base}small.html" "$c" "$tls_cookie" "$tls_pid"
  run_wrk nginx_tls_static "https://127.0.0.1:$nginx_tls_port/demo/small.html" "$c" "" "${nginx_workers[@]}"
  run_wrk connector_tls_generated "${tls_base}small.html" "$c" "" "$tls_pid"
  run_wrk nginx_tls_generated "https://127.0.0.1:$nginx_tls_port/generated" "$c" "" "${nginx_workers[@]}"
done
{ threads_of "$host_pid"; threads_of "$tls_pid"; } > "$out/host_threads_after_load.txt"

# TLS handshakes, full and resumed from the previous connection's ticket.
python3 "$root/scripts/bench_tls.py" --port "$tls_port" --path /demo/small.html > "$out/tls_connector.json" || true
python3 "$root/scripts/bench_tls.py" --port "$nginx_tls_port" --path /demo/small.html > "$out/tls_nginx.json" || true

# 10,000 kept-alive connections held at once: the server's resident growth, and new requests
# timed while they are held. Each run is bounded in time by the client.
idle() {  # name port tls pids cookie
  local tls=()
  [ "$3" = tls ] && tls=(--tls)
  timeout 300 python3 "$root/scripts/bench_idle.py" --port "$2" --path /demo/small.html "${tls[@]}" \
    --pids "$4" --cookie "$5" --count "$idle_count" > "$out/idle_$1.json" 2> "$out/idle_$1.err" || true
  sleep 1  # closed connections leave the server before the next run
}
idle connector "$host_port" plain "$host_pid" "$cookie"
idle nginx "$nginx_port" plain "$nginx_worker_list" ""
idle connector_tls "$tls_port" tls "$tls_pid" "$tls_cookie"
idle nginx_tls "$nginx_tls_port" tls "$nginx_worker_list" ""

curl -s -o "$out/connector_static_check.txt" -w '%{http_code}\n' -H "Cookie: $cookie" "${base}small.html" \
  > "$out/connector_static_status.txt" || true
cleanup
pids=()

cat /proc/loadavg > "$out/loadavg_endpoint_end.txt"
# Start and stop of the example host on its HTTPS profile, with the certificate made above.
python3 "$root/scripts/bench_start_stop.py" "$host" --profile loopbackHttps --content "$site/demo" \
  --certificates "$out/certs" > "$out/start_stop.json" || true

[ -n "${BENCH_SKIP_SUITE:-}" ] && exit 0
echo "=== page channel beside Node's ws"
bash "$root/scripts/bench_messaging.sh" "$rel" "$out" || true

echo "=== report"
python3 "$root/scripts/bench_report.py" "$out" "$root/BENCHMARKS.md"
echo "wrote $root/BENCHMARKS.md"
