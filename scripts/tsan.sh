#!/usr/bin/env bash
# Builds everything with ThreadSanitizer into build-tsan/ (or $BUILD_DIR) and
# runs the tests of the browser driver (cdp_*) and of the rendering service
# (service_*) under it, the end-to-end ones with the real Chromium included
# (the browser itself is not instrumented; the driver, the service and the
# sandbox command are). A test with any report fails (TSan's exit code).
# Extra arguments go to ctest, e.g. scripts/tsan.sh -R cdp_test. TEST_JOBS
# sets how many tests run at once (default: the CPUs this shell may use;
# instrumented code runs several times slower).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
export BUILD_DIR=${BUILD_DIR:-build-tsan}
CMAKE_ARGS="-DPIXTRAND_SANITIZE=thread ${CMAKE_ARGS:-}" bash scripts/build.sh
export TSAN_OPTIONS="second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
jobs=${TEST_JOBS:-$(bash scripts/cpus.sh)}
cd "$BUILD_DIR"
ctest --output-on-failure --timeout 1800 -j "$jobs" -R '^(cdp|service)_' "$@"
