# pixtrand's container image, in two stages (podman or docker):
#   podman build -t pixtrand .                 # or scripts/build-image.sh
#   podman run --rm -p 8081:8081 -e AUTH_TOKEN=... pixtrand
# The base image is a build argument; scripts/build-base-image.sh makes a
# local equivalent of the default from Debian's archive.
#
# The stage "program" compiles the program from the sources. A build given
# a build context of the same name takes the program from that folder
# instead, without running the stage: a program built outside on Debian 12,
# laid out as the stage leaves it (out/lib/pixtrand/, out/runtime-packages;
# scripts/build-image.sh makes it when PROGRAM_DIR is set), so that the
# container test checks the very binaries the other tests passed.
ARG BASE_IMAGE=docker.io/library/debian:bookworm-slim

# Build stage: the project's own scripts install the build dependencies and
# compile the program and its OTLP exporter module (no tests, no benchmarks),
# with the flags of a build outside (the binaries are stripped when copied).
# The build directory goes with the step, so that the stage's image, which
# every build leaves behind, holds no gigabyte of objects (the compiler
# cache keeps them).
# The image has no usable default token (deploy/image-config.yaml); the
# program built here has none built in either, should the file be left out.
FROM ${BASE_IMAGE} AS program
COPY scripts/install-deps.sh /src/scripts/install-deps.sh
RUN bash /src/scripts/install-deps.sh --build-only && rm -rf /var/lib/apt/lists/*
COPY . /src
WORKDIR /src
# Commit information for `pixtrand --version` when the context has no .git;
# the builder's locale, so that a compiler cache shared with builds outside
# finds their results.
ARG VCS_REVISION= VCS_TIME= VCS_MODIFIED= LANG=C.UTF-8
RUN PIXTRAND_VCS_REVISION="$VCS_REVISION" PIXTRAND_VCS_TIME="$VCS_TIME" PIXTRAND_VCS_MODIFIED="$VCS_MODIFIED" \
      BUILD_DIR=/src/build BUILD_TYPE=RelWithDebInfo \
      CMAKE_ARGS="-DPIXTRAND_BUILD_TESTS=OFF -DPIXTRAND_BUILD_BENCH=OFF -DPIXTRAND_DEFAULT_AUTH_TOKEN=" \
      bash scripts/build.sh pixtrand \
 && mkdir -p /out/lib/pixtrand \
 && install -m 0755 -s /src/build/src/cmd/pixtrand /out/lib/pixtrand/pixtrand \
 && install -m 0644 -s /src/build/src/cmd/pixtrand-otlp.so /out/lib/pixtrand/pixtrand-otlp.so \
 && bash scripts/runtime-packages.sh /out/lib/pixtrand/pixtrand /out/lib/pixtrand/pixtrand-otlp.so \
      > /out/runtime-packages \
 && cat /out/runtime-packages \
 && rm -rf /src/build

# Runtime stage: the program, the shared libraries it links (found above),
# the headless shell of Chromium, the fonts dashboards use, and tini.
FROM ${BASE_IMAGE}
ARG FONTS="fonts-liberation fonts-dejavu-core fonts-noto-color-emoji"
COPY --from=program /out/runtime-packages /tmp/runtime-packages
# Files of chromium-common that the headless shell never opens (it reads its
# own headless_*.pak; checked with strace over PNG, PDF and CSV renders) are
# left out: the Vulkan validation layer (22 MB) and mock driver, debugging
# aids, and the desktop browser's resources (22 MB).
# chromium-common depends on x11-utils for the desktop browser's X11 tools,
# which bring Mesa and LLVM (170 MB) that the headless shell never loads; an
# empty package that provides x11-utils stands in for it.
RUN printf 'path-exclude=/usr/lib/chromium/%s\n' libVkLayer_khronos_validation.so libVkICD_mock_icd.so \
      resources.pak chrome_100_percent.pak chrome_200_percent.pak 'locales/*' >/etc/dpkg/dpkg.cfg.d/pixtrand \
 && mkdir -p /tmp/stub/DEBIAN \
 && printf '%s\n' 'Package: pixtrand-no-x11-utils' 'Version: 1' 'Architecture: all' \
      'Maintainer: pixtrand' 'Provides: x11-utils' \
      'Description: stands in for x11-utils, which the headless shell does not use' \
      >/tmp/stub/DEBIAN/control \
 && dpkg-deb --build /tmp/stub /tmp/stub.deb >/dev/null && dpkg -i /tmp/stub.deb >/dev/null \
 && rm -rf /tmp/stub /tmp/stub.deb \
 && apt-get update -qq \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      $(cat /tmp/runtime-packages) chromium-headless-shell ca-certificates tzdata tini $FONTS \
 && apt-get clean && rm -rf /var/lib/apt/lists/* /var/log/apt /var/log/dpkg.log /tmp/runtime-packages \
 && groupadd --system --gid 10001 pixtrand \
 && useradd --system --uid 10001 --gid pixtrand --home-dir /tmp --no-create-home --shell /usr/sbin/nologin pixtrand
COPY --from=program /out/lib/pixtrand/ /usr/local/lib/pixtrand/
COPY deploy/pixtrand-drain /usr/local/bin/pixtrand-drain
COPY deploy/image-config.yaml /etc/pixtrand/config.yaml
RUN ln -s /usr/local/lib/pixtrand/pixtrand /usr/local/bin/pixtrand

# The headless shell itself (not Debian's /bin/sh wrapper script), so the
# browser is the process the server starts and signals.
ENV BROWSER_PATH=/usr/lib/chromium/chromium-headless-shell \
    SERVER_ADDR=:8081 \
    HOME=/tmp
USER 10001:10001
# The server reads its configuration file from the working directory: the
# image's defaults, whatever program stage it was built from (the program
# of the tests has the developers' built-in token).
WORKDIR /etc/pixtrand
EXPOSE 8081
STOPSIGNAL SIGTERM
HEALTHCHECK --interval=10s --timeout=5s --start-period=5s --retries=3 CMD ["/usr/local/bin/pixtrand", "healthcheck"]
# tini is the container's first process: when a browser is killed at the end
# of a render, its helper processes are handed to the first process, and
# tini reaps them (the server waits only for its own children). It passes
# SIGTERM on to the server and exits with the server's status.
ENTRYPOINT ["/usr/bin/tini", "-s", "--", "/usr/local/bin/pixtrand", "server"]
