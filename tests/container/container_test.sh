#!/usr/bin/env bash
# Builds pixtrand's container image from the source tree (on the local base
# image made from Debian's archive), runs it as Kubernetes would (read-only
# root, /tmp a tmpfs, no capabilities, no privilege escalation) and checks it
# from outside: the first /healthz, the image's health check, the user and
# capabilities of the server, the program's version, the stop hook, the
# tracing module, and a SIGTERM stop with status 0 within 5 s. Prints the
# image size and the start-up time.
#   tests/container/container_test.sh [IMAGE]
set -euo pipefail
cd "$(dirname "$0")/../.."
image=${1:-localhost/pixtrand:test}
name=pixtrand-test-$$
token=container-test-$$-$RANDOM
podman=(scripts/podman.sh)
work=$(mktemp -d)
cleanup() {
  "${podman[@]}" rm -f -t 0 "$name" "$name-traced" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok: $1"; else echo "FAILED: $1"; failures=$((failures + 1)); fi
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

start=$(date +%s)
bash scripts/build-image.sh "$image" >"$work/build.log" 2>&1 || { tail -50 "$work/build.log"; exit 1; }
echo "image built in $(($(date +%s) - start)) s"
size=$("${podman[@]}" image inspect --format '{{.Size}}' "$image")
echo "image size: $((size / 1000000)) MB ($size bytes)"

port=$(free_port)
t0=$(date +%s%N)
"${podman[@]}" run -d --name "$name" --network host \
  --read-only --tmpfs /tmp:rw,nosuid,nodev,size=512m --cap-drop=ALL --security-opt no-new-privileges \
  -e SERVER_ADDR="127.0.0.1:$port" -e AUTH_TOKEN="$token" "$image" >/dev/null 2>>"$work/podman.err"
until curl -fsS -o /dev/null "http://127.0.0.1:$port/healthz" 2>/dev/null; do
  if [ $((($(date +%s%N) - t0) / 1000000)) -gt 30000 ]; then
    echo "FAILED: no /healthz within 30 s"; "${podman[@]}" logs "$name" | tail -20; exit 1
  fi
  sleep 0.01
done
echo "first /healthz answered $((($(date +%s%N) - t0) / 1000000)) ms after run"
check "GET /healthz answers OK" test "$(curl -fsS "http://127.0.0.1:$port/healthz")" = OK
check "the image's health check passes" "${podman[@]}" healthcheck run "$name"

pid=$("${podman[@]}" inspect --format '{{.State.Pid}}' "$name")
uid=$(awk '/^Uid:/ { print $2 }' "/proc/$pid/status")
check "the server runs as a non-root user (uid $uid)" test "$uid" -ne 0
check "the server has no capabilities" test "$(awk '/^CapEff:/ { print $2 }' "/proc/$pid/status")" = 0000000000000000
revision=$(git rev-parse HEAD 2>/dev/null || echo "<no vcs info in build>")
check "the program's version names the commit it was built from" \
  bash -c "${podman[*]} exec $name /usr/local/bin/pixtrand --version | grep -qF -- '$revision'"
check "the stop hook returns when no render is in flight" \
  timeout 15 "${podman[@]}" exec -e SERVER_ADDR="127.0.0.1:$port" "$name" /usr/local/bin/pixtrand-drain 10

# With tracing on, the server loads its OTLP exporter module at start-up.
traced_port=$(free_port)
"${podman[@]}" run -d --name "$name-traced" --network host --read-only --tmpfs /tmp \
  -e SERVER_ADDR="127.0.0.1:$traced_port" -e TRACING_ENDPOINT="http://127.0.0.1:$(free_port)" "$image" \
  >/dev/null 2>>"$work/podman.err"
for _ in $(seq 300); do curl -fsS -o /dev/null "http://127.0.0.1:$traced_port/healthz" 2>/dev/null && break; sleep 0.1; done
check "with tracing on, the exporter module loads and the server serves" \
  curl -fsS -o /dev/null "http://127.0.0.1:$traced_port/healthz"
"${podman[@]}" rm -f -t 5 "$name-traced" >/dev/null 2>>"$work/podman.err"

t0=$(date +%s%N)
"${podman[@]}" kill --signal TERM "$name" >/dev/null 2>>"$work/podman.err"
status=$("${podman[@]}" wait "$name" 2>>"$work/podman.err")
stop_ms=$((($(date +%s%N) - t0) / 1000000))
echo "stopped by SIGTERM in $stop_ms ms with status $status"
check "SIGTERM stops the container with status 0" test "$status" = 0
check "SIGTERM stops the container within 5 s" test "$stop_ms" -lt 5000

# podman's own complaints (no systemd to time health checks here) go to a
# file that is shown only when something failed.
[ "$failures" = 0 ] || {
  cat "$work/podman.err"
  "${podman[@]}" logs "$name" 2>&1 | tail -30
  echo "$failures checks failed"
  exit 1
}
echo "all checks passed"
