#!/bin/sh
# What a standby browser costs while the server is idle, for each installed
# Chromium build:
#
#   bench/standby_bench.sh [build-dir] [rounds]
#
# Each round starts the server with --browser.standby=1 and with
# --browser.standby=0 side by side, waits until the first has its standby
# browser and both have been idle for 5 s, and reads: each server's own
# resident memory (VmRSS), and the standby browser's whole process tree:
# its resident memory as the memory tracker counts it (the sum of VmRSS)
# and its proportional set size (the sum of Pss of smaps_rollup: pages
# shared between the tree's processes counted once). Prints the medians.
set -eu
build=${1:-build}
rounds=${2:-5}
bin=$(cd "$build" && pwd)/src/cmd/pixtrand
work=$(mktemp -d)
pids=""
trap 'for p in $pids; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT

# kB of a field of /proc/<pid>/status.
status_kb() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }

# The process ids of the tree below (and with) pid.
tree() {
  awk -v root="$1" '
    FNR == 1 { line = $0; sub(/.*\) /, "", line); split(line, f, " "); parent[FILENAME] = f[2]; pidof[FILENAME] = FILENAME }
    END {
      for (file in parent) { p = file; sub("/proc/", "", p); sub("/stat", "", p); par[p] = parent[file] }
      keep[root] = 1; grew = 1
      while (grew) { grew = 0; for (p in par) if (!(p in keep) && (par[p] in keep)) { keep[p] = 1; grew = 1 } }
      for (p in keep) print p
    }' /proc/[0-9]*/stat 2>/dev/null
}

# kB summed over a tree: VmRSS from status, or Pss from smaps_rollup.
tree_rss() { for p in $(tree "$1"); do status_kb "$p" VmRSS 2>/dev/null || true; done | awk '{ s += $1 } END { print s + 0 }'; }
tree_pss() {
  for p in $(tree "$1"); do awk '$1 == "Pss:" { print $2 }' "/proc/$p/smaps_rollup" 2>/dev/null || true; done |
    awk '{ s += $1 } END { print s + 0 }'
}

# The server's child started with a DevTools port (its browser).
browser_of() {
  for p in $(tree "$1"); do
    [ "$p" = "$1" ] && continue
    [ "$(awk '{ sub(/.*\) /, ""); print $2 }' "/proc/$p/stat" 2>/dev/null)" = "$1" ] || continue
    tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -q -- --remote-debugging-port && echo "$p"
  done | head -n1
}

free_port() { awk 'BEGIN { srand(); print 20000 + int(rand() * 20000) }'; }

median() { sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

for b in /usr/bin/chromium /usr/bin/chromium-headless-shell; do
  [ -x "$b" ] || continue
  : >"$work/on.kib" && : >"$work/off.kib" && : >"$work/rss.kib" && : >"$work/pss.kib"
  i=0
  while [ "$i" -lt "$rounds" ]; do
    port_on=$(free_port)
    port_off=$((port_on + 1))
    for k in on off; do
      mkdir -p "$work/$k"
      n=1 && [ "$k" = off ] && n=0
      port=$port_on && [ "$k" = off ] && port=$port_off
      (cd "$work/$k" && TMPDIR="$work/$k" exec "$bin" server --server.addr="127.0.0.1:$port" --browser.path="$b" \
        --browser.flag=disable-component-update --browser.standby=$n --log.level=warn >/dev/null 2>&1) &
      eval "pid_$k=\$!"
      pids="$pids $!"
    done
    j=0
    browser=""
    while [ -z "$browser" ] && [ "$j" -lt 300 ]; do
      sleep 0.1
      browser=$(browser_of "$pid_on")
      j=$((j + 1))
    done
    sleep 5
    status_kb "$pid_on" VmRSS >>"$work/on.kib"
    status_kb "$pid_off" VmRSS >>"$work/off.kib"
    if [ -n "$browser" ]; then
      tree_rss "$browser" >>"$work/rss.kib"
      tree_pss "$browser" >>"$work/pss.kib"
    fi
    kill "$pid_on" "$pid_off"
    wait "$pid_on" "$pid_off" 2>/dev/null || true
    pids=""
    i=$((i + 1))
  done
  printf 'browser=%s rounds=%s server_rss_kib_standby_on=%s server_rss_kib_standby_off=%s standby_browser_rss_kib=%s standby_browser_pss_kib=%s\n' \
    "$b" "$rounds" "$(median <"$work/on.kib")" "$(median <"$work/off.kib")" "$(median <"$work/rss.kib")" "$(median <"$work/pss.kib")"
done
