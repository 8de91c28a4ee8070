#!/usr/bin/env bash
# Builds pixtrand's container image (on the local base image made from
# Debian's archive), runs it as Kubernetes would (read-only
# root, /tmp a tmpfs, no capabilities, no privilege escalation, the token in
# AUTH_TOKEN) and checks it from outside: the first /healthz, the image's
# health check, the user and capabilities of the server, the program's
# version, the stop hook; a PNG, a PDF and a CSV export rendered inside the
# container from pages this script serves on the host (127.0.0.1, shared
# through the host network), with nothing left behind; 401 for renders with
# the image's default token; the tracing module; and SIGTERM, with a render
# in flight, stopping the container with status 0 within 5 s. Prints the
# image size and the start-up time.
#   tests/container/container_test.sh [IMAGE]
# PROGRAM_DIR=build/src/cmd builds the image from the program built there
# (CTest passes the one the other tests ran), else the image compiles it
# from the source tree. SKIP_BUILD=1 checks IMAGE as it is, without building
# it first.
set -euo pipefail
cd "$(dirname "$0")/../.."
image=${1:-localhost/pixtrand:test}
name=pixtrand-test-$$
token=container-test-$$-$RANDOM
podman=(scripts/podman.sh)
work=$(mktemp -d)
site_pid=
cleanup() {
  "${podman[@]}" rm -f -i -t 0 "$name" "$name-defaults" >/dev/null 2>&1 || true
  [ -z "$site_pid" ] || kill "$site_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok: $1"; else echo "FAILED: $1"; failures=$((failures + 1)); fi
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
ms_since() { echo $((($(date +%s%N) - $1) / 1000000)); }

# The pages the container renders, served on the host: a page of one colour
# with a heading, and a page that exports a CSV file through a download link.
# The CSV's bytes (quotes, a comma in a field, UTF-8, CRLF) must come back
# unchanged.
mkdir "$work/site"
cp tests/container/site/* "$work/site/"
printf 'region,"revenue, EUR",note\r\nNord,1204.50,"says ""hi"""\r\nS\xc3\xbcd,987.00,Gr\xc3\xbc\xc3\x9fe \xe2\x9c\x93\r\n' \
  >"$work/site/export.csv"
python3 tests/container/fixture.py serve "$work/site" "$work/site.port" &
site_pid=$!
for _ in $(seq 100); do [ -s "$work/site.port" ] && break; sleep 0.1; done
[ -s "$work/site.port" ] || { echo "FAILED: the page server did not start"; exit 1; }
site="http://127.0.0.1:$(cat "$work/site.port")"

if [ "${SKIP_BUILD:-0}" != 1 ]; then
  start=$(date +%s)
  bash scripts/build-image.sh "$image" >"$work/build.log" 2>&1 || { tail -50 "$work/build.log"; exit 1; }
  echo "image built in $(($(date +%s) - start)) s"
fi
size=$("${podman[@]}" image inspect --format '{{.Size}}' "$image")
echo "image size: $((size / 1000000)) MB ($size bytes)"

port=$(free_port)
server="http://127.0.0.1:$port"
t0=$(date +%s%N)
"${podman[@]}" run -d --name "$name" --network host \
  --read-only --tmpfs /tmp:rw,nosuid,nodev,size=512m --cap-drop=ALL --security-opt no-new-privileges \
  -e SERVER_ADDR="127.0.0.1:$port" -e AUTH_TOKEN="$token" "$image" >/dev/null 2>>"$work/podman.err"
until curl -fsS -o /dev/null "$server/healthz" 2>/dev/null; do
  if [ "$(ms_since "$t0")" -gt 30000 ]; then
    echo "FAILED: no /healthz within 30 s"; "${podman[@]}" logs "$name" | tail -20; exit 1
  fi
  sleep 0.01
done
echo "first /healthz answered $(ms_since "$t0") ms after run"
check "GET /healthz answers OK" test "$(curl -fsS "$server/healthz")" = OK
check "the image's health check passes" "${podman[@]}" healthcheck run "$name"

# The container's first process is tini; the server is its only child.
init=$("${podman[@]}" inspect --format '{{.State.Pid}}' "$name")
pid=$(pgrep -P "$init" -x pixtrand || true)
check "the server runs under the container's init (tini)" \
  test -n "$pid" -a "$(cat "/proc/$init/comm")" = tini -a "$(pgrep -P "$init" | wc -l)" = 1
uid=$(awk '/^Uid:/ { print $2 }' "/proc/$pid/status")
check "the server runs as a non-root user (uid $uid)" test "$uid" -ne 0
check "the server has no capabilities" test "$(awk '/^CapEff:/ { print $2 }' "/proc/$pid/status")" = 0000000000000000
revision=$(git rev-parse HEAD 2>/dev/null || echo "<no vcs info in build>")
check "the program's version names the commit it was built from" \
  bash -c "${podman[*]} exec $name /usr/local/bin/pixtrand --version | grep -qF -- '$revision'"
check "the stop hook returns when no render is in flight" \
  timeout 15 "${podman[@]}" exec -e SERVER_ADDR="127.0.0.1:$port" "$name" /usr/local/bin/pixtrand-drain 10

# render OUT PATH [curl arguments...]: GETs PATH with the token and prints the
# status and content type; the body goes to OUT, the headers to OUT.headers.
render() {
  curl -sS -G -o "$1" -D "$1.headers" -w '%{http_code} %{content_type}' -m 120 \
    -H "X-Auth-Token: $token" "${@:3}" "$server$2" || true
}
header() { tr -d '\r' <"$1.headers" | awk -v h="$2" 'tolower($0) ~ "^" h ": " { sub(/^[^:]*: /, ""); print }'; }

reply=$(render "$work/page.png" /render --data-urlencode "url=$site/page.html" -d encoding=png -d width=1200 -d height=800 -d timeout=60)
check "a PNG render answers 200 image/png ($reply)" test "$reply" = "200 image/png"
png=$(python3 tests/container/fixture.py png "$work/page.png" 600 500 2>&1 || true)
check "the PNG is 1200x800 with the page's background in the middle ($png)" test "$png" = "1200 800 30,120,200"

reply=$(render "$work/page.pdf" /render --data-urlencode "url=$site/page.html" -d encoding=pdf -d pdf.format=a4 -d timeout=60)
check "a PDF render answers 200 application/pdf ($reply)" test "$reply" = "200 application/pdf"
pdfinfo "$work/page.pdf" >"$work/pdfinfo" 2>&1 || true
check "the PDF has one A4 page ($(grep -E '^(Pages|Page size):' "$work/pdfinfo" | tr -s ' ' | paste -sd ';'))" \
  bash -c "grep -qE '^Pages: +1$' '$work/pdfinfo' && grep -qE '^Page size: .*\(A4\)' '$work/pdfinfo'"
check "the PDF holds the page's heading in the container's fonts" \
  bash -c "pdftotext '$work/page.pdf' - | grep -qF 'Quarterly revenue by region'"

reply=$(render "$work/export.csv" /render/csv --data-urlencode "url=$site/export.html" -d timeout=60)
check "a CSV export answers 200 text/csv ($reply)" test "$reply" = "200 text/csv"
check "the CSV is the file the page downloaded, byte for byte" cmp -s "$work/site/export.csv" "$work/export.csv"
disposition=$(header "$work/export.csv" content-disposition)
check "the CSV is an attachment under the page's file name ($disposition)" \
  test "$disposition" = "attachment; filename=export.csv"

# The renders' browsers and their helpers are gone, none left as a zombie
# either, and so are their directories. What may stay is the standby browser
# started for the next render (browser.standby, 1 by default): exactly as
# many browser directories as /metrics reports standby browsers, and every
# process left is one of their browsers (its command line names its
# directory). The server's children are the browsers, and the init's only
# child is the server.
gauge() { curl -fsS "$server/metrics" | awk -v m="$1" '$1 == m { print $2 + 0 }'; }
standby_dirs() { "${podman[@]}" exec "$name" find /tmp -mindepth 1 -maxdepth 1 -name 'pixtrand-*' 2>>"$work/podman.err" || echo "(find failed)"; }
leftovers() {  # the server's and the init's children that are not a standby browser
  local dirs p
  dirs=$(standby_dirs)
  for p in $(ps -o pid= --ppid "$pid,$init"); do
    [ "$p" = "$pid" ] && continue
    if [ "$(awk '{ print $3 }' "/proc/$p/stat" 2>/dev/null)" != Z ] && [ -n "$dirs" ] &&
      tr '\0' '\n' <"/proc/$p/cmdline" 2>/dev/null | grep -qF -f <(printf '%s\n' $dirs); then
      continue
    fi
    ps -o pid=,ppid=,stat=,args= -p "$p" | cut -c 1-160 || true
  done
}
settled() { [ -z "$(leftovers)" ] && [ "$(standby_dirs | grep -c .)" = "$(gauge browser_instances_standby)" ]; }
first=$(leftovers | tr -s ' \n' ' ')
[ -z "$first" ] || echo "processes still ending at the reply: $first"
for _ in $(seq 100); do settled && break; sleep 0.1; done
check "no render's browser process is left after the renders $(leftovers | tr -s ' \n' ' ')" test -z "$(leftovers)"
left=$(standby_dirs)
standby=$(gauge browser_instances_standby)
check "no render's directory is left in /tmp, only the standby browser's ($standby standby: $left)" \
  test "$(printf '%s' "$left" | grep -c .)" = "$standby" -a "$standby" -le 1
check "no browser runs for a render ($(gauge browser_instances_active) active)" test "$(gauge browser_instances_active)" = 0

# The image's defaults: no usable token, so every render is refused.
defaults_port=$(free_port)
defaults="http://127.0.0.1:$defaults_port"
"${podman[@]}" run -d --name "$name-defaults" --network host --read-only --tmpfs /tmp \
  -e SERVER_ADDR="127.0.0.1:$defaults_port" -e TRACING_ENDPOINT="http://127.0.0.1:$(free_port)" "$image" \
  >/dev/null 2>>"$work/podman.err"
for _ in $(seq 300); do curl -fsS -o /dev/null "$defaults/healthz" 2>/dev/null && break; sleep 0.1; done
check "with tracing on, the exporter module loads and the server serves" \
  curl -fsS -o /dev/null "$defaults/healthz"
refused() {  # refused BODY [curl arguments...]: a render is answered 401 BODY
  local status
  status=$(curl -sS -G -o "$work/refused" -w '%{http_code}' --data-urlencode "url=$site/page.html" \
    -d encoding=png "${@:2}" "$defaults/render")
  [ "$status" = 401 ] && printf '%s\n' "$1" | cmp -s - "$work/refused" ||
    { echo "  got: $status $(head -c 200 "$work/refused")"; return 1; }
}
check "with the default token, a render without a token answers 401" refused "Missing X-Auth-Token header"
check "with the default token, a render with an empty token answers 401" refused "Missing X-Auth-Token header" -H "X-Auth-Token;"
check "with the default token, a render with any token answers 401" refused "Unauthorized" -H "X-Auth-Token: -"
check "with the default token, a CSV export answers 401" \
  bash -c "test \"\$(curl -sS -o /dev/null -w '%{http_code}' -H 'X-Auth-Token: x' '$defaults/render/csv?url=http://127.0.0.1/')\" = 401"
"${podman[@]}" rm -f -t 5 "$name-defaults" >/dev/null 2>>"$work/podman.err"

# SIGTERM while a render is in flight (an export of a page that never
# downloads anything, so it runs until its time limit): the render is
# cancelled and answered, and the container exits 0.
curl -sS -G -o "$work/cancelled" -w '%{http_code}' -m 60 -H "X-Auth-Token: $token" \
  --data-urlencode "url=$site/page.html" -d timeout=50 "$server/render/csv" >"$work/cancelled.status" 2>&1 &
inflight=$!
for _ in $(seq 300); do [ "$(gauge browser_instances_active)" = 1 ] && break; sleep 0.1; done
check "a browser runs for the render in flight" test "$(gauge browser_instances_active)" = 1
# The stop hook sees it: it waits out its whole limit (7 s) instead of
# returning after its first 5 s.
t0=$(date +%s%N)
timeout 20 "${podman[@]}" exec -e SERVER_ADDR="127.0.0.1:$port" "$name" /usr/local/bin/pixtrand-drain 7 || true
drain_ms=$(ms_since "$t0")
check "the stop hook waits while a render is in flight (${drain_ms} ms)" test "$drain_ms" -ge 6500
t0=$(date +%s%N)
"${podman[@]}" kill --signal TERM "$name" >/dev/null 2>>"$work/podman.err"
status=$("${podman[@]}" wait "$name" 2>>"$work/podman.err")
stop_ms=$(ms_since "$t0")
wait "$inflight" || true
echo "stopped by SIGTERM in $stop_ms ms with status $status"
check "SIGTERM stops the container with status 0" test "$status" = 0
check "SIGTERM stops the container within 5 s" test "$stop_ms" -lt 5000
check "the render in flight is answered 408 ($(cat "$work/cancelled.status"): $(head -c 100 "$work/cancelled"))" \
  test "$(cat "$work/cancelled.status")" = 408

# podman's own complaints (no systemd to time health checks here) go to a
# file that is shown only when something failed.
[ "$failures" = 0 ] || {
  cat "$work/podman.err"
  "${podman[@]}" logs "$name" 2>&1 | tail -30
  echo "$failures checks failed"
  exit 1
}
echo "all checks passed"
