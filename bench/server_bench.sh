#!/usr/bin/env bash
# Whole-process figures of `pixtrand server`:
#  1. idle resident memory after start-up (goal: under 12 MiB);
#  2. GET /healthz throughput and p99 latency with wrk at 64 keep-alive
#     connections, side by side with nginx serving a 2-byte static file in
#     the same run (goal: at least 0.8 of nginx's requests per second).
# Usage: bench/server_bench.sh [rounds]   (needs a built build/src/cmd/pixtrand)
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=$(realpath "${PIXTRAND:-build/src/cmd/pixtrand}")
ROUNDS=${1:-3}
DURATION=${DURATION:-10s}
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }

# pixtrand
pport=$(free_port)
(cd "$work" && exec "$BIN" server --server.addr=127.0.0.1:$pport --log.level=warn) \
  >"$work/pixtrand.log" 2>&1 &
pids+=($!)
ppid=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$pport/healthz" >/dev/null && break; sleep 0.05; done
sleep 1
rss_kib=$(awk '/VmRSS/ {print $2}' /proc/$ppid/status)
threads=$(awk '/Threads/ {print $2}' /proc/$ppid/status)

# nginx with a 2-byte file, two workers (one per core), access log off
nport=$(free_port)
mkdir -p "$work/www"
printf 'OK' >"$work/www/healthz"
cat >"$work/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/tmp;
  server { listen 127.0.0.1:$nport; root $work/www; location / { } }
}
CONF
nginx -c "$work/nginx.conf" -p "$work"
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$nport/healthz" >/dev/null && break; sleep 0.05; done

measure() { # url -> "rps p99"
  wrk -t2 -c64 -d"$DURATION" --latency "$1" | awk '
    /Requests\/sec/ {rps=$2}
    /^ +99%/ {p99=$2}
    END {print rps, p99}'
}

declare -a prps nrps
echo "round pixtrand_rps pixtrand_p99 nginx_rps nginx_p99"
for r in $(seq "$ROUNDS"); do
  read -r a ap <<<"$(measure "http://127.0.0.1:$pport/healthz")"
  read -r b bp <<<"$(measure "http://127.0.0.1:$nport/healthz")"
  prps+=("$a"); nrps+=("$b")
  echo "$r $a $ap $b $bp"
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
pm=$(median "${prps[@]}"); nm=$(median "${nrps[@]}")
echo "idle_rss_mib $(awk -v k="$rss_kib" 'BEGIN {printf "%.1f", k/1024}') (threads $threads; goal < 12)"
echo "healthz_rps_median pixtrand=$pm nginx=$nm ratio=$(awk -v a="$pm" -v b="$nm" 'BEGIN {printf "%.2f", a/b}') (goal >= 0.8)"
