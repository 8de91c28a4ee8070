#!/usr/bin/env bash
# Builds the container image from the Containerfile with podman, on the local
# base image that scripts/build-base-image.sh makes from Debian's archive
# (BASE_IMAGE=... to use another). The image name is the first argument
# (default localhost/pixtrand:latest); further arguments go to podman build.
# Runs podman through scripts/podman.sh, with the host's network for apt.
# The commit information of `pixtrand --version` comes from git.
#
# PROGRAM_DIR=build/src/cmd takes the program and its module already built
# there (on this Debian 12 machine) instead of compiling them in the image:
# they are stripped into the image as they are, with the packages of the
# libraries they link (scripts/runtime-packages.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
image=${1:-localhost/pixtrand:latest}
shift || true
base=${BASE_IMAGE:-localhost/debian:bookworm-slim}
[ -n "${BASE_IMAGE:-}" ] || bash scripts/build-base-image.sh "$base"

if [ -n "${PROGRAM_DIR:-}" ]; then
  # The folder stands in for the Containerfile's stage "program".
  files=$(mktemp -d)
  trap 'rm -rf "$files"' EXIT
  mkdir -p "$files/out/lib/pixtrand"
  install -m 0755 -s "$PROGRAM_DIR/pixtrand" "$files/out/lib/pixtrand/pixtrand"
  install -m 0644 -s "$PROGRAM_DIR/pixtrand-otlp.so" "$files/out/lib/pixtrand/pixtrand-otlp.so"
  bash scripts/runtime-packages.sh "$files/out/lib/pixtrand/pixtrand" "$files/out/lib/pixtrand/pixtrand-otlp.so" \
    >"$files/out/runtime-packages"
  # No exec: the trap removes the folder after the build.
  scripts/podman.sh build --format docker --network host --build-arg "BASE_IMAGE=$base" \
    --build-context "program=$files" -f Containerfile -t "$image" "$@" .
  exit
fi

vcs=()
if git rev-parse HEAD >/dev/null 2>&1; then
  modified=false
  [ -z "$(git status --porcelain --untracked-files=no)" ] || modified=true
  vcs=(--build-arg "VCS_REVISION=$(git rev-parse HEAD)"
       --build-arg "VCS_TIME=$(TZ=UTC git log -1 --format=%cd --date=format-local:%Y-%m-%dT%H:%M:%SZ)"
       --build-arg "VCS_MODIFIED=$modified")
fi
# The compiler cache of this machine, when there is one, keeps the build
# stage's results between image builds (sources under /src, as relative
# paths; results of builds outside the image are used only when the image's
# compiler and headers are the same versions as this machine's).
cache=()
if command -v ccache >/dev/null 2>&1 && [ "${IMAGE_CCACHE:-1}" = 1 ]; then
  dir=$(ccache -k cache_dir)
  mkdir -p "$dir"
  cache=(-v "$dir:/root/.cache/ccache" --build-arg "LANG=${LANG:-}")
fi
# The Docker format keeps HEALTHCHECK (the OCI format has no field for it).
exec scripts/podman.sh build --format docker --network host \
  "${cache[@]}" --build-arg "BASE_IMAGE=$base" "${vcs[@]}" -f Containerfile -t "$image" "$@" .
