#!/usr/bin/env bash
# Prints, one per line and sorted, the Debian packages that hold the shared
# libraries the given executables and modules link (as ldd finds them on
# this machine): what a runtime image must install besides the files.
#   scripts/runtime-packages.sh build/src/cmd/pixtrand build/src/cmd/pixtrand-otlp.so
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 BINARY..." >&2; exit 2; }
ldd "$@" | awk '$3 ~ /^\// { print $3 }' | sort -u |
  while read -r lib; do
    dpkg -S "$lib" 2>/dev/null || dpkg -S "$(readlink -f "$lib")" ||
      { echo "runtime-packages: no package holds $lib" >&2; exit 1; }
  done | cut -d: -f1 | sort -u
