#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test (unit,
# end-to-end with the real Chromium, sandbox). Extra arguments go to ctest,
# e.g. scripts/test.sh -L unit. TEST_JOBS sets how many tests run at once
# (default: the CPUs this shell may use, scripts/cpus.sh, at least 2).
set -euo pipefail
cd "$(dirname "$0")/.."
t0=$(date +%s)
bash scripts/install-deps.sh
t1=$(date +%s)
bash scripts/build.sh
t2=$(date +%s)
echo "test.sh: packages took $((t1 - t0)) s, the build $((t2 - t1)) s"
jobs=${TEST_JOBS:-$(bash scripts/cpus.sh)}
[ -n "${TEST_JOBS:-}" ] || [ "$jobs" -ge 2 ] || jobs=2
cd "${BUILD_DIR:-build}"
ctest --output-on-failure --timeout 900 -j "$jobs" "$@"
