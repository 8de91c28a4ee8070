#!/usr/bin/env bash
# The users' image: builds the Containerfile's self-contained two-stage
# image (the program compiled inside the image from the source tree, as
# `podman build .` does) and runs the container test's checks on it. The
# container test of scripts/test.sh checks an image of the binaries the
# other tests ran instead, so that the program is compiled only once there;
# run this after changing the Containerfile's build stage, the build
# scripts or install-deps.sh.
#   tests/container/full_image_test.sh [IMAGE]
# IMAGE_CCACHE=0 compiles without this machine's compiler cache (a cold
# build, 25-40 minutes on 2 cores).
set -euo pipefail
cd "$(dirname "$0")/../.."
image=${1:-localhost/pixtrand:full}
start=$(date +%s)
env -u PROGRAM_DIR bash scripts/build-image.sh "$image"
echo "self-contained image built in $(($(date +%s) - start)) s"
SKIP_BUILD=1 exec bash tests/container/container_test.sh "$image"
