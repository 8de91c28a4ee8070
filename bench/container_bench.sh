#!/usr/bin/env bash
# Container figures: the image's size, the time from `podman run` to the
# first answered /healthz (median of RUNS starts), and, when the server
# renders, a PNG of the same page inside the container against the same
# binary outside it (medians of RUNS renders each, interleaved, one run).
# Usage: bench/container_bench.sh [image] [runs]   (build the image first:
# scripts/build-image.sh localhost/pixtrand:latest)
set -euo pipefail
cd "$(dirname "$0")/.."
image=${1:-localhost/pixtrand:latest}
runs=${2:-9}
podman=(scripts/podman.sh)
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ms_since() { echo $((($(date +%s%N) - $1) / 1000000)); }
token=bench-$$
name=pixtrand-bench-$$
work=$(mktemp -d)
pids=()
cleanup() {
  "${podman[@]}" rm -f -t 0 "$name" >/dev/null 2>&1 || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

size=$("${podman[@]}" image inspect --format '{{.Size}}' "$image")
echo "image $image: $((size / 1000000)) MB (goal < 450 MB)"

starts=()
for _ in $(seq "$runs"); do
  port=$(free_port)
  t0=$(date +%s%N)
  "${podman[@]}" run -d --rm --name "$name" --network host --read-only --tmpfs /tmp \
    -e SERVER_ADDR="127.0.0.1:$port" -e AUTH_TOKEN="$token" "$image" >/dev/null
  until curl -fsS -o /dev/null "http://127.0.0.1:$port/healthz" 2>/dev/null; do sleep 0.005; done
  starts+=("$(ms_since "$t0")")
  "${podman[@]}" rm -f -t 5 "$name" >/dev/null
done
echo "run to first /healthz: median $(printf '%s\n' "${starts[@]}" | median) ms of $runs (goal < 1000 ms): ${starts[*]}"
