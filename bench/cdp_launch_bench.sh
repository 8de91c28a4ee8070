#!/bin/sh
# Launch-to-loaded-page time of the driver against `chromium --headless
# --screenshot`, for each installed Chromium build.
# Usage: bench/cdp_launch_bench.sh [build-dir] [runs]
set -eu
build=${1:-build}
runs=${2:-7}
for b in /usr/bin/chromium /usr/bin/chromium-headless-shell; do
  [ -x "$b" ] && "$build/bench/cdp_launch_bench" "$b" "$runs"
done
