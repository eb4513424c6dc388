#!/usr/bin/env bash
# Builds the Release flavour, runs the Google Benchmark suite, the first-start probe and the
# endpoint measurements on loopback ports the system picks: the example host beside Debian's nginx
# at 4 workers (our I/O threads) and at `worker_processes auto`, in interleaved rounds of wrk over
# plain HTTP and HTTPS (requests per second, p99, CPU per request), 10,000 idle kept-alive
# connections (scripts/bench_idle.py), TLS handshakes and resumption (scripts/bench_tls.py), the
# example host's start and stop (scripts/bench_start_stop.py) and the page channel beside Node's
# ws (scripts/bench_messaging.sh). Writes the figures to build/release/bench and regenerates
# BENCHMARKS.md.
# Usage: scripts/bench.sh [seconds per wrk run, default 2]
# BENCH_ROUNDS=N: interleaved wrk rounds (default 3).
# BENCH_QUICK=1: one round of 1 s runs and a short suite, to try the script (about a minute of
# load); its BENCHMARKS.md says so.
# BENCH_SKIP_SUITE=1 runs the endpoint part alone and leaves BENCHMARKS.md as it is.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
quick=${BENCH_QUICK:-}
if [ -n "$quick" ]; then
  seconds=${1:-1} rounds=${BENCH_ROUNDS:-1}
else
  seconds=${1:-2} rounds=${BENCH_ROUNDS:-3}
fi
"$root/scripts/install-deps.sh" bench
"$root/scripts/build.sh" release
rel="$root/build/release"
out="$rel/bench"
rm -rf "$out"
mkdir -p "$out"

if [ -z "${BENCH_SKIP_SUITE:-}" ]; then
echo "=== benchmarks"
suite_args=(--benchmark_repetitions=5)
# Two repetitions still give the medians the report reads.
[ -n "$quick" ] && suite_args=(--benchmark_repetitions=2 --benchmark_min_time=0.05)
"$rel/benchmarks/connector_benchmarks" "${suite_args[@]}" --benchmark_report_aggregates_only=true \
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
site="$out/site"
mkdir -p "$site/demo"
head -c 512 /dev/zero | tr '\0' 'x' > "$site/demo/small.html"
source "$root/scripts/bench_common.sh"
host="$rel/examples/host/connector_example_host"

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
pids+=("$host_pid")
tls_port=$(free_port)
"$host" --profile loopbackHttps --port "$tls_port" --content "$site/demo" --certificates "$out/certs" \
  > "$out/host_tls.log" 2>&1 &
tls_pid=$!
pids+=("$tls_pid")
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
# nginx keeps a connection for as many requests, and as long idle, as the server does: the
# handshakes (and reconnects) per request are then the same on both sides.
server_setting() {  # name: its default in the server bundle's settings
  local v
  v=$(grep -rhoE "\b$1 *= *[0-9]+" "$root/bundles/http_server/src" | grep -oE '[0-9]+$' | head -1 || true)
  [ -n "$v" ] || { echo "bench.sh: no default of $1 found under bundles/http_server/src" >&2; return 1; }
  echo "$v"
}
keepalive_requests=$(server_setting maxKeepAliveRequests)
# A kept-alive connection waits for its next head for the head's time-out plus the keep-alive one.
keepalive_ms=$(( $(server_setting requestTimeoutMs) + $(server_setting keepAliveTimeoutMs) ))
echo "$keepalive_requests $keepalive_ms" > "$out/keepalive.txt"
ngx_location='location = /generated { default_type text/plain; return 403 "Forbidden: this link was already used or has expired."; }'
nginx_start() {  # name workers: an nginx with its own prefix, plain and TLS ports the system picks
  local dir="$out/$1" port tls_port
  port=$(free_port)
  tls_port=$(free_port)
  mkdir -p "$dir/temp"
  cat > "$dir/nginx.conf" <<CONF
daemon off;
worker_processes $2;
worker_rlimit_nofile $(ulimit -n);
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 16384; }
http {
  access_log off;
  keepalive_requests $keepalive_requests;
  keepalive_timeout ${keepalive_ms}ms;
  client_body_temp_path $dir/temp; proxy_temp_path $dir/temp; fastcgi_temp_path $dir/temp;
  uwsgi_temp_path $dir/temp; scgi_temp_path $dir/temp;
  server { listen 127.0.0.1:$port; root $site; $ngx_location }
  server { listen 127.0.0.1:$tls_port ssl; root $site;
    ssl_certificate $out/nginx/cert.pem; ssl_certificate_key $out/nginx/key.pem;
    # The host's policy, TLS 1.2 or newer; Debian's nginx would leave 1.3 out.
    ssl_protocols TLSv1.2 TLSv1.3;
    $ngx_location }
}
CONF
  nginx -c "$dir/nginx.conf" -p "$dir" -e "$dir/error.log" &
  local pid=$!
  pids+=("$pid")
  for _ in $(seq 1 200); do curl -s -o /dev/null "http://127.0.0.1:$port/demo/small.html" && break; sleep 0.05; done
  for _ in $(seq 1 200); do curl -sk -o /dev/null "https://127.0.0.1:$tls_port/demo/small.html" && break; sleep 0.05; done
  kill -0 "$pid" 2>/dev/null || { echo "bench.sh: nginx ($1) did not start" >&2; cat "$dir/error.log" >&2; return 1; }
  # Every worker counts in the CPU figures: wait until the master has forked them all.
  local want=$2
  [ "$want" = auto ] && want=$(nproc)
  for _ in $(seq 1 100); do [ "$(pgrep -c -P "$pid")" -ge "$want" ] && break; sleep 0.02; done
  echo "$pid $port $tls_port $(pgrep -d, -P "$pid")" > "$dir/started.txt"
}
nginx_start nginx4 4
nginx_start nginxauto auto
read -r _ nginx4_port nginx4_tls_port nginx4_workers < "$out/nginx4/started.txt"
read -r _ nginx_port nginx_tls_port nginx_worker_list < "$out/nginxauto/started.txt"
IFS=, read -r -a nginx4_worker_pids <<< "$nginx4_workers"
IFS=, read -r -a nginx_workers <<< "$nginx_worker_list"
echo "${#nginx4_worker_pids[@]} ${#nginx_workers[@]}" > "$out/nginx_workers.txt"

run_wrk() {  # file url connections cookie pid...: wrk's output, and the CPU ticks of the pids around it
  local name=$1 url=$2 c=$3 with_cookie=$4 before
  shift 4
  local extra=()
  [ -n "$with_cookie" ] && extra=(-H "Cookie: $with_cookie")
  before=$(cpu_ticks "$@")
  timeout $((seconds + 20)) wrk -t "$(( c < 4 ? c : 4 ))" -c "$c" -d "${seconds}s" --latency "${extra[@]}" "$url" \
    > "$out/wrk_$name.txt" 2>&1 || true
  echo "$before $(cpu_ticks "$@") $(getconf CLK_TCK)" > "$out/cpu_$name.txt"
}
# One cell: a server, a protocol, an answer, a connection count.
cell() {  # server prefix kind connections round
  local server=$1 prefix=$2 kind=$3 c=$4 name="$1_$2$3_$4_r$5"
  case "$server" in
    connector)
      local url="${base}small.html" cookie=$cookie pid=$host_pid
      [ -n "$prefix" ] && url="${tls_base}small.html" cookie=$tls_cookie pid=$tls_pid
      # Without the session cookie the nonce filter answers 403 with a short text, made by code.
      [ "$kind" = generated ] && cookie=""
      run_wrk "$name" "$url" "$c" "$cookie" "$pid" ;;
    nginx4|nginx)
      local port=$nginx_port tls_port=$nginx_tls_port workers=("${nginx_workers[@]}") path=/demo/small.html
      [ "$server" = nginx4 ] && port=$nginx4_port tls_port=$nginx4_tls_port workers=("${nginx4_worker_pids[@]}")
      [ "$kind" = generated ] && path=/generated
      local url="http://127.0.0.1:$port$path"
      [ -n "$prefix" ] && url="https://127.0.0.1:$tls_port$path"
      run_wrk "$name" "$url" "$c" "" "${workers[@]}" ;;
  esac
}
# A short warm-up of each server and protocol, not counted.
for prefix in "" tls_; do
  for server in connector nginx4 nginx; do cell "$server" "$prefix" static 16 warmup; done
done
# Rounds: each cell runs ours, nginx at 4 workers and nginx at auto back to back, the order
# turning by one per round, so that the machine's changing load falls on all three alike.
servers=(connector nginx4 nginx)
for round in $(seq 1 "$rounds"); do
  echo "--- round $round of $rounds ($(cut -d' ' -f1-3 /proc/loadavg))"
  for c in 1 16 64; do
    for prefix in "" tls_; do
      for kind in static generated; do
        for i in 0 1 2; do cell "${servers[$(( (i + round - 1) % 3 ))]}" "$prefix" "$kind" "$c" "$round"; done
      done
    done
  done
done
echo "$rounds $seconds ${quick:+quick}" > "$out/rounds.txt"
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
