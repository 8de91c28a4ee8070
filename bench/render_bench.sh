#!/bin/sh
# Whole renders through BrowserService::Render, for each installed Chromium
# build.
#
#   bench/render_bench.sh [build-dir] [runs]
#     against `<browser> --headless --screenshot` of the same page;
#   bench/render_bench.sh [build-dir] [runs] dialog
#     a page that opens an alert while it is read beside the same page
#     without it;
#   bench/render_bench.sh [build-dir] [runs] standby
#     the dashboard stand-in with a standby browser, without one and on the
#     command line;
#   [BEFORE=<git revision>] bench/render_bench.sh [build-dir] [rounds] readiness
#     renders at the service's defaults (PNG 1000x500, full-height PNG, PDF;
#     a dashboard stand-in and a page without its globals), rounds rounds
#     after one warm-up round. With BEFORE, the same bench is built from that
#     revision (with this tree's bench source and fixture pages, in a
#     temporary directory) and its rounds alternate with this build's; the
#     medians are printed side by side with their ratio (this build / before)
#     and how many captures showed the page's final state.
set -eu
build=${1:-build}
runs=${2:-7}
part=${3:-command-line}
browsers=""
for b in /usr/bin/chromium /usr/bin/chromium-headless-shell; do
  [ -x "$b" ] && browsers="$browsers $b"
done

if [ "$part" = dialog ] || [ "$part" = standby ]; then
  echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
  for b in $browsers; do
    "$build/bench/render_bench" "$part" "$b" "$runs"
  done
  echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
  exit 0
fi

if [ "$part" != readiness ]; then
  for b in $browsers; do
    "$build/bench/render_bench" "$b" "$runs"
  done
  exit 0
fi

here=$(cd "$(dirname "$0")/.." && pwd)
after=$build/bench/render_bench
before=""
out=$(mktemp)
tree=""
trap 'rm -rf "$out" $tree' EXIT
if [ -n "${BEFORE:-}" ]; then
  tree=$(mktemp -d /tmp/pixtrand-before-XXXXXX)
  git -C "$here" archive "$BEFORE" | tar -x -C "$tree"
  cp "$here/bench/render_bench.cpp" "$tree/bench/"
  rm -rf "$tree/tests/e2e/fixtures/pages"
  cp -r "$here/tests/e2e/fixtures/pages" "$tree/tests/e2e/fixtures/"
  (cd "$tree" && bash scripts/build.sh render_bench >/dev/null)
  before=$tree/build/bench/render_bench
fi

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for b in $browsers; do
  [ -n "$before" ] && "$before" readiness "$b" 1 >/dev/null
  "$after" readiness "$b" 1 >/dev/null
  i=0
  while [ "$i" -lt "$runs" ]; do
    [ -n "$before" ] && "$before" readiness "$b" 1 | sed 's/^/side=before /' >>"$out"
    "$after" readiness "$b" 1 | sed 's/^/side=after /' >>"$out"
    i=$((i + 1))
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

# side=S browser=B row=R ms=M final=F scroll_ms=S ready_ms=W, one line per
# render; the medians of the three times, side by side.
awk '
function val(field) { sub(/^[^=]*=/, "", field); return field }
function median(key, f,   n, i, j, t, a) {
  n = count[key]
  for (i = 1; i <= n; i++) a[i] = v[key, f, i]
  for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
  return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
{
  side = val($1); row = val($2) " " val($3); key = side SUBSEP row
  if (!(row in seen)) { seen[row] = 1; order[++rows] = row }
  n = ++count[key]
  v[key, "ms", n] = val($4); finals[key] += val($5); v[key, "scroll", n] = val($6); v[key, "ready", n] = val($7)
}
END {
  for (r = 1; r <= rows; r++) {
    row = order[r]; split(row, p, " "); a = "after" SUBSEP row; b = "before" SUBSEP row
    line = sprintf("browser=%s row=%s runs=%d median_ms=%.0f final=%d/%d scroll_ms=%.0f ready_ms=%.0f", p[1], p[2],
                   count[a], median(a, "ms"), finals[a], count[a], median(a, "scroll"), median(a, "ready"))
    if (count[b] > 0)
      line = line sprintf(" before_median_ms=%.0f before_final=%d/%d before_scroll_ms=%.0f before_ready_ms=%.0f ratio=%.2f",
                          median(b, "ms"), finals[b], count[b], median(b, "scroll"), median(b, "ready"),
                          median(a, "ms") / median(b, "ms"))
    print line
  }
}' "$out"
