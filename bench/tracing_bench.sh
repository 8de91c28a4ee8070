#!/usr/bin/env bash
# Cost of tracing per request: runs build/bench/tracing_bench with nginx as
# a local OTLP/HTTP receiver (it answers 200 to every POST /v1/traces and
# counts them in its access log). Goal: tracing on answers at least 0.8 of
# the requests per second of tracing off, GET /healthz, wrk 64 connections.
# Usage: bench/tracing_bench.sh [rounds]   (RelWithDebInfo or Release build)
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=$(realpath "${TRACING_BENCH:-build/bench/tracing_bench}")
ROUNDS=${1:-3}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-5}
work=$(mktemp -d)
cleanup() {
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
port=$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
cat >"$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  client_body_temp_path $work/tmp;
  log_format exports '\$content_length';
  server {
    listen 127.0.0.1:$port;
    location = /v1/traces { access_log $work/exports.log exports; return 200; }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work"
for _ in $(seq 100); do curl -sf -X POST "http://127.0.0.1:$port/v1/traces" >/dev/null && break; sleep 0.05; done
echo "$(date -Is) $(uname -n), load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$BIN" --benchmark_min_time=1 --otlp_endpoint="http://127.0.0.1:$port/v1/traces" \
  --wrk_seconds="$SECONDS_PER_RUN" --wrk_rounds="$ROUNDS" --wrk_connections=64
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "receiver: $(($(wc -l <"$work/exports.log") - 1)) export requests, $(awk '{s+=$1} END {printf "%.1f", s/1048576}' "$work/exports.log") MiB"
