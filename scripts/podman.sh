#!/usr/bin/env bash
# Runs podman as these machines need it: the runc runtime with cgroupfs
# (crun fails on this cgroup set-up), and containers (also build steps) that
# keep this shell's resource limits, since raising limits is not permitted
# here (podman's own defaults would raise them). Arguments are podman's:
#   scripts/podman.sh run --rm localhost/pixtrand:latest --help
# PODMAN_RUNTIME and PODMAN_CGROUP_MANAGER choose others.
set -euo pipefail
nproc=$(ulimit -Hu)
[ "$nproc" != unlimited ] && [ "$nproc" -lt 32768 ] || nproc=32768
nofile=$(ulimit -Hn)
global=(--runtime "${PODMAN_RUNTIME:-runc}" --cgroup-manager="${PODMAN_CGROUP_MANAGER:-cgroupfs}")
case ${1:-} in
  run | create | build)
    command=$1
    shift
    exec podman "${global[@]}" "$command" --ulimit "nofile=$nofile:$nofile" --ulimit "nproc=$nproc:$nproc" "$@"
    ;;
  *) exec podman "${global[@]}" "$@" ;;
esac
