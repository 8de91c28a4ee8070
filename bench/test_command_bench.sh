#!/usr/bin/env bash
# How long the README's test command (scripts/test.sh) takes on a fresh
# checkout, split into packages, build and tests.
#   bench/test_command_bench.sh [CPUS] [REVISION]
# Clones REVISION (default HEAD) of this repository into a temporary folder,
# points the compiler cache at an empty folder, removes the container test's
# images (so the base image is made again from Debian's archive and the
# runtime packages are installed again, as on a new machine) and runs
# scripts/test.sh there on the first CPUS processors (default 2, with
# taskset, so nproc and the job counts see CPUS). Prints the split and the
# slowest tests; when the command fails, keeps its log and every test's
# output in KEEP_LOGS (default a new folder in /tmp).
#
# The packages step is measured as it runs here (everything installed: only
# the check). With FRESH_PACKAGES=1 it is also measured in a new Debian 12
# root made with mmdebstrap (minbase, as scripts/build-base-image.sh does),
# where scripts/install-deps.sh installs everything, run on other processors
# at the same time.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cpus=${1:-2}
revision=$(git -C "$here" rev-parse "${2:-HEAD}")
work=$(mktemp -d /tmp/test-command-bench.XXXXXX)
unmount() { for m in proc sys dev; do ! mountpoint -q "$work/root/$m" || umount -R "$work/root/$m"; done; }
# Never remove the folder while the host's /proc, /sys or /dev are bound in it.
trap 'unmount && rm -rf "$work"' EXIT
git clone -q --no-local "$here" "$work/src"
git -C "$work/src" checkout -q "$revision"
mkdir "$work/ccache"

packages_fresh=
if [ "${FRESH_PACKAGES:-0}" = 1 ]; then
  (
    mmdebstrap --variant=minbase --quiet bookworm "$work/root" \
      "deb http://deb.debian.org/debian bookworm main" \
      "deb http://deb.debian.org/debian bookworm-updates main" \
      "deb http://deb.debian.org/debian-security bookworm-security main"
    git clone -q --no-local "$here" "$work/root/src"  # a tree of its own, without node_modules
    git -C "$work/root/src" checkout -q "$revision"
    cp /etc/resolv.conf "$work/root/etc/resolv.conf"
    for m in proc sys dev; do mount --rbind "/$m" "$work/root/$m"; done
    t0=$(date +%s)
    rc=0
    taskset -c "$cpus-$((cpus + 1))" chroot "$work/root" bash /src/scripts/install-deps.sh \
      >"$work/packages.log" 2>&1 || rc=$?
    echo $(($(date +%s) - t0)) >"$work/packages.seconds"
    unmount
    exit "$rc"
  ) &
  packages_fresh=$!
fi

podman=("$here/scripts/podman.sh")
"${podman[@]}" rmi -f localhost/pixtrand:test localhost/debian:bookworm-slim >/dev/null 2>&1 || true
echo "test_command_bench: $revision on $cpus CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
t0=$(date +%s)
status=0
(cd "$work/src" && CCACHE_DIR="$work/ccache" taskset -c "0-$((cpus - 1))" bash scripts/test.sh) \
  >"$work/test.log" 2>&1 || status=$?
total=$(($(date +%s) - t0))
split=$(grep -m1 '^test.sh: packages took' "$work/test.log" || true)
packages=$(sed -E 's/.*packages took ([0-9]+) s.*/\1/' <<<"$split")
build=$(sed -E 's/.*the build ([0-9]+) s.*/\1/' <<<"$split")
steps=$(grep -oE '^\[[0-9]+/[0-9]+\]' "$work/test.log" | tail -1 | tr -d '[]' | cut -d/ -f2)
echo "total ${total} s: packages ${packages:-?} s, build ${build:-?} s (${steps:-?} steps), tests $((total - ${packages:-0} - ${build:-0})) s"
grep -E 'tests passed|Total Test time' "$work/test.log" || true
echo "slowest tests:"
grep -E '^ *[0-9]+/[0-9]+ Test +#' "$work/test.log" | sed -E 's/.* Test +#[0-9]+: ([^ ]+) .* ([0-9.]+) sec$/\2 \1/' |
  sort -rn | head -8 | sed 's/^/  /'
if [ -n "$packages_fresh" ]; then
  wait "$packages_fresh" && echo "packages in a new Debian 12 root: $(cat "$work/packages.seconds") s" ||
    { echo "packages in a new Debian 12 root failed:"; tail -20 "$work/packages.log"; }
fi
if [ "$status" != 0 ]; then
  echo "scripts/test.sh failed ($status):"
  grep -A20 'tests FAILED' "$work/test.log" || tail -30 "$work/test.log"
  # The folder goes with the run: keep what a failure needs to be read.
  keep=${KEEP_LOGS:-/tmp/test-command-bench-failed-$(date +%Y%m%d-%H%M%S)}
  mkdir -p "$keep" && cp "$work/test.log" "$keep/" &&
    cp "$work/src/build/Testing/Temporary/LastTest.log" "$keep/" 2>/dev/null || true
  echo "logs kept in $keep (test.log; LastTest.log: every test's output)"
fi
exit "$status"
