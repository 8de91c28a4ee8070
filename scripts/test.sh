#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test (unit,
# end-to-end with the real Chromium, sandbox). Extra arguments go to ctest,
# e.g. scripts/test.sh -L unit. TEST_JOBS sets how many tests run at once
# (default: twice the CPUs this shell may use, scripts/cpus.sh, at most 16:
# most end-to-end tests spend their time waiting for a browser or a page;
# on 2 CPUs 4 at a time take 0.56 of the time of 2, and beyond 16 the
# longest test alone sets the time; bench/HISTORY.md).
set -euo pipefail
cd "$(dirname "$0")/.."
t0=$(date +%s)
bash scripts/install-deps.sh
t1=$(date +%s)
bash scripts/build.sh
t2=$(date +%s)
echo "test.sh: packages took $((t1 - t0)) s, the build $((t2 - t1)) s"
cpus=$(bash scripts/cpus.sh)
jobs=${TEST_JOBS:-$((2 * cpus < 16 ? 2 * cpus : 16))}
cd "${BUILD_DIR:-build}"
ctest --output-on-failure --timeout 900 -j "$jobs" "$@"
