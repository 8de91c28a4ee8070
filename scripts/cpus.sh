#!/usr/bin/env bash
# Prints how many CPUs this shell may use: the CPUs it may run on (nproc),
# or fewer when its cgroup's CPU quota (v2 cpu.max, v1 CFS quota) allows
# less time, rounded up and at least 1. What the build and the tests size
# their jobs by.
set -euo pipefail
cpus=$(nproc)
quota=
period=
if [ -r /sys/fs/cgroup/cpu.max ]; then
  read -r quota period </sys/fs/cgroup/cpu.max
elif [ -r /sys/fs/cgroup/cpu/cpu.cfs_quota_us ] && [ -r /sys/fs/cgroup/cpu/cpu.cfs_period_us ]; then
  quota=$(cat /sys/fs/cgroup/cpu/cpu.cfs_quota_us)
  period=$(cat /sys/fs/cgroup/cpu/cpu.cfs_period_us)
fi
if [[ "$quota" =~ ^[0-9]+$ ]] && [[ "$period" =~ ^[0-9]+$ ]] && [ "$period" -gt 0 ] && [ "$quota" -gt 0 ]; then
  limit=$(((quota + period - 1) / period))
  [ "$limit" -ge "$cpus" ] || cpus=$limit
fi
[ "$cpus" -ge 1 ] || cpus=1
echo "$cpus"
