#!/usr/bin/env bash
# What the browser sandbox adds to starting a program: the median wall time of
# `pixtrand _internal_sandbox bootstrap --tmp DIR -- true` against running
# `true` directly, measured in the same run. Also prints the start-up time of
# the program alone (`pixtrand --version`), which the sandbox pays twice
# (bootstrap and run). Goal: the sandbox adds under 20 ms.
#
# Usage: bench/sandbox_bench.sh [path/to/pixtrand]   (RUNS=N, default 41)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
program="${1:-$here/../build/src/cmd/pixtrand}"
runs="${RUNS:-41}"
if [ ! -x "$program" ]; then
  echo "sandbox_bench: no program at $program (build the pixtrand target first)" >&2
  exit 1
fi
program="$(cd "$(dirname "$program")" && pwd)/$(basename "$program")"

if ! "$program" _internal_sandbox supported >/dev/null 2>&1; then
  echo "sandbox_bench: the sandbox is not supported on this machine (user namespaces refused)" >&2
  exit 1
fi

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
true_bin="$(command -v true)"
if [ "${true_bin#/}" = "$true_bin" ]; then true_bin=/bin/true; fi

# median_ms CMD...: runs the command $runs times (after two warm-up runs) and
# prints the median wall time in milliseconds with three decimals. The clock
# is bash's EPOCHREALTIME (microseconds), so no clock program is forked inside
# the measured interval.
median_ms() {
  local samples=() start end i
  "$@" >/dev/null
  "$@" >/dev/null
  for ((i = 0; i < runs; i++)); do
    start=${EPOCHREALTIME/./}
    "$@" >/dev/null
    end=${EPOCHREALTIME/./}
    samples+=($((end - start)))
  done
  printf '%s\n' "${samples[@]}" | sort -n | awk '{ a[NR] = $1 } END {
    m = (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2
    printf "%.3f\n", m / 1e3 }'
}

direct=$(median_ms "$true_bin")
startup=$(median_ms "$program" --version)
sandboxed=$(median_ms "$program" _internal_sandbox bootstrap --tmp "$tmp" -- true)
added=$(awk -v s="$sandboxed" -v d="$direct" 'BEGIN { printf "%.3f", s - d }')
ratio=$(awk -v s="$sandboxed" -v d="$direct" 'BEGIN { printf "%.1f", s / d }')
verdict=$(awk -v a="$added" 'BEGIN { print (a < 20) ? "met" : "missed" }')

echo "sandbox_bench: $runs runs each, median wall time, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "  true directly:                     ${direct} ms"
echo "  pixtrand --version (start-up):     ${startup} ms"
echo "  sandbox bootstrap -- true:         ${sandboxed} ms (${ratio}x true)"
echo "  added by the sandbox:              ${added} ms (goal < 20 ms: ${verdict})"
