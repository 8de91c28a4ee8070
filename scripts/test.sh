#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test (unit,
# end-to-end with the real Chromium, sandbox). Extra arguments go to ctest,
# e.g. scripts/test.sh -L unit.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
cd "${BUILD_DIR:-build}"
ctest --output-on-failure --timeout 900 -j "${TEST_JOBS:-2}" "$@"
