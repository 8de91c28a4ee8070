#!/usr/bin/env bash
# Installs what is missing, builds pixtrand and runs `pixtrand server` with
# its defaults (listening on :8081). Extra arguments go to the server.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh pixtrand
exec "${BUILD_DIR:-build}/src/cmd/pixtrand" server "$@"
