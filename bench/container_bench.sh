#!/usr/bin/env bash
# Container figures, each measured side by side in one run:
#  - the image's size;
#  - `podman run` to the first answered /healthz (median of RUNS starts),
#    split into the `podman run -d` command itself (podman and runc creating
#    and starting the container) and the rest (the server's own start and the
#    first request), against a container of the same image that runs only
#    `true` and the same binary started on the host;
#  - a PNG render of the same page (served here on 127.0.0.1) inside the
#    container against the same render outside it: the program copied out of
#    the image (so both sides run the same binary) with the host's
#    chromium-headless-shell, in interleaved rounds (RUNS each, after one
#    warm-up each), medians and their ratio.
# Usage: bench/container_bench.sh [image] [runs]   (build the image first:
# scripts/build-image.sh localhost/pixtrand:latest)
set -euo pipefail
cd "$(dirname "$0")/.."
image=${1:-localhost/pixtrand:latest}
runs=${2:-9}
podman=(scripts/podman.sh)
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
median() { tr ' ' '\n' | sed '/^$/d' | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ms_since() { echo $((($(date +%s%N) - $1) / 1000000)); }
wait_healthz() {  # wait_healthz PORT: polls until /healthz answers (at most 30 s)
  local t0
  t0=$(date +%s%N)
  until curl -fsS -o /dev/null "http://127.0.0.1:$1/healthz" 2>/dev/null; do
    [ "$(ms_since "$t0")" -lt 30000 ] || { echo "no /healthz on port $1 within 30 s" >&2; return 1; }
    sleep 0.005
  done
}
token=bench-$$
name=pixtrand-bench-$$
work=$(mktemp -d)
pids=()
cleanup() {
  "${podman[@]}" rm -f -i -t 0 "$name" "$name-render" >/dev/null 2>&1 || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
echo "$(date -Is), load average $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"

size=$("${podman[@]}" image inspect --format '{{.Size}}' "$image")
echo "image $image: $((size / 1000000)) MB (goal < 450 MB)"

# The program and its module, copied out of the image to run on the host.
cid=$("${podman[@]}" create "$image")
"${podman[@]}" cp "$cid:/usr/local/lib/pixtrand" "$work/bin" >/dev/null
"${podman[@]}" rm "$cid" >/dev/null
mkdir "$work/cwd"  # no configuration file in the host server's working directory
host_server() {  # host_server PORT: starts the copied program on the host
  (cd "$work/cwd" && exec env HOME="$work/cwd" BROWSER_PATH=/usr/lib/chromium/chromium-headless-shell \
    SERVER_ADDR="127.0.0.1:$1" AUTH_TOKEN="$token" LOG_LEVEL=warn "$work/bin/pixtrand" server >>"$work/host.log" 2>&1) &
  pids+=($!)
}

# Start-up, RUNS times each, interleaved.
total=() command=() rest=() floor=() host=()
for _ in $(seq "$runs"); do
  port=$(free_port)
  t0=$(date +%s%N)
  "${podman[@]}" run -d --name "$name" --network host --read-only --tmpfs /tmp \
    -e SERVER_ADDR="127.0.0.1:$port" -e AUTH_TOKEN="$token" "$image" >/dev/null
  t1=$(date +%s%N)
  wait_healthz "$port"
  total+=("$(ms_since "$t0")") command+=($(((t1 - t0) / 1000000))) rest+=("$(ms_since "$t1")")
  "${podman[@]}" rm -f -t 5 "$name" >/dev/null

  t0=$(date +%s%N)
  "${podman[@]}" run -d --name "$name" --network host --read-only --tmpfs /tmp --entrypoint /bin/true "$image" >/dev/null
  floor+=("$(ms_since "$t0")")
  "${podman[@]}" rm -f -t 5 "$name" >/dev/null

  port=$(free_port)
  t0=$(date +%s%N)
  host_server "$port"
  wait_healthz "$port"
  host+=("$(ms_since "$t0")")
  kill "${pids[-1]}"
  wait "${pids[-1]}" 2>/dev/null || true
done
echo "run to first /healthz: median $(median <<<"${total[*]}") ms of $runs (goal < 1000 ms): ${total[*]}"
echo "  of which \`podman run -d\` returning: median $(median <<<"${command[*]}") ms: ${command[*]}"
echo "  of which the rest until /healthz answers: median $(median <<<"${rest[*]}") ms: ${rest[*]}"
echo "\`podman run -d\` of the same image running only true: median $(median <<<"${floor[*]}") ms: ${floor[*]}"
echo "the same binary started on the host, to first /healthz: median $(median <<<"${host[*]}") ms: ${host[*]}"

# Renders inside and outside, interleaved.
mkdir "$work/site"
cp tests/container/site/* "$work/site/"
python3 tests/container/fixture.py serve "$work/site" "$work/site.port" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/site.port" ] && break; sleep 0.1; done
page="http://127.0.0.1:$(cat "$work/site.port")/page.html"
inside=$(free_port) outside=$(free_port)
"${podman[@]}" run -d --name "$name-render" --network host --read-only --tmpfs /tmp \
  -e SERVER_ADDR="127.0.0.1:$inside" -e AUTH_TOKEN="$token" -e LOG_LEVEL=warn "$image" >/dev/null
host_server "$outside"
wait_healthz "$inside"
wait_healthz "$outside"
echo "browser inside: $("${podman[@]}" exec "$name-render" /usr/lib/chromium/chromium-headless-shell --version 2>/dev/null)"
echo "browser outside: $(/usr/lib/chromium/chromium-headless-shell --version 2>/dev/null)"
render() {  # render PORT: one PNG render, prints its wall-clock milliseconds
  local out
  out=$(curl -sS -G -o "$work/out.png" -w '%{http_code} %{time_total}' -m 120 -H "X-Auth-Token: $token" \
    --data-urlencode "url=$page" -d encoding=png -d width=1200 -d height=800 -d timeout=60 \
    "http://127.0.0.1:$1/render")
  [ "${out% *}" = 200 ] || { echo "render on port $1 answered ${out% *}" >&2; return 1; }
  awk -v s="${out#* }" 'BEGIN { printf "%d\n", s * 1000 }'
}
render "$inside" >/dev/null
render "$outside" >/dev/null
in_ms=() out_ms=()
for i in $(seq "$runs"); do
  if [ $((i % 2)) = 1 ]; then
    in_ms+=("$(render "$inside")") out_ms+=("$(render "$outside")")
  else
    out_ms+=("$(render "$outside")") in_ms+=("$(render "$inside")")
  fi
done
in_median=$(median <<<"${in_ms[*]}") out_median=$(median <<<"${out_ms[*]}")
echo "PNG render inside: median $in_median ms of $runs: ${in_ms[*]}"
echo "PNG render outside: median $out_median ms of $runs: ${out_ms[*]}"
echo "inside / outside: $(awk -v a="$in_median" -v b="$out_median" 'BEGIN { printf "%.2f", a / b }') (goal within 10 %)"
echo "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
