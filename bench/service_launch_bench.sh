#!/bin/sh
# Launch to first DevTools answer, direct against namespaced, for each
# installed Chromium build.
# Usage: bench/service_launch_bench.sh [build-dir] [runs]
set -eu
build=${1:-build}
runs=${2:-9}
for b in /usr/bin/chromium /usr/bin/chromium-headless-shell; do
  [ -x "$b" ] && "$build/bench/service_launch_bench" "$b" "$runs"
done
