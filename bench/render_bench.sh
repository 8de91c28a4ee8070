#!/bin/sh
# Renders through BrowserService::Render against `<browser> --headless
# --screenshot` of the same page, for each installed Chromium build.
# Usage: bench/render_bench.sh [build-dir] [runs]
set -eu
build=${1:-build}
runs=${2:-7}
for b in /usr/bin/chromium /usr/bin/chromium-headless-shell; do
  [ -x "$b" ] && "$build/bench/render_bench" "$b" "$runs"
done
