#!/usr/bin/env bash
# Installs every Debian package that building, testing, benchmarking and running
# pixtrand needs. Idempotent: packages already present are left alone.
# With --build-only, only what compiling the program needs (the container
# image's build stage): no browser, test tools or npm packages.
set -euo pipefail
build_only=0
[ "${1:-}" = --build-only ] && build_only=1

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git
  # libraries
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev libssl-dev
  libyaml-cpp-dev libcli11-dev prometheus-cpp-dev libfmt-dev
  libprotobuf-dev protobuf-compiler libgrpc++-dev protobuf-compiler-grpc zlib1g-dev
  libcap-dev tzdata ca-certificates
)
if [ $build_only = 0 ]; then
  packages+=(
    # tests and benchmarks
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    curl openssl procps wrk nginx-light python3
    # profiling where a benchmark's time goes (perf record / perf report)
    linux-perf
    # promtool and the Prometheus server of the metrics and monitoring tests
    prometheus
    # the PDF tests read pages and sizes with pdfinfo and pdftoppm
    poppler-utils
    # the container image and its test (podman runs containers with runc)
    podman runc mmdebstrap
    # the browser
    chromium chromium-headless-shell
  )
  # The OTLP receivers of the end-to-end tests and the lint tools run on
  # Node.js; the machine's own Node.js (with npm) serves when present, else
  # Debian's.
  if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    packages+=(nodejs npm)
  fi
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
else
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
[ $build_only = 1 ] && exit 0

# npm packages of the tests, exactly as each lock file pins them: the OTLP
# receivers' decoders, and the checkers of the API description and the
# Kubernetes manifests. Each tree is skipped while it matches its lock.
for dir in tests/e2e/otlp_receiver tools; do
  dir="$(dirname "$0")/../$dir"
  stamp="$dir/node_modules/.pixtrand-lock"
  if [ "$(cat "$stamp" 2>/dev/null)" != "$(sha256sum <"$dir/package-lock.json")" ]; then
    echo "install-deps: installing the npm packages of ${dir#*/../}"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    sha256sum <"$dir/package-lock.json" >"$stamp"
  fi
done
