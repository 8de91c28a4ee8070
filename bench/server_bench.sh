#!/usr/bin/env bash
# Whole-process figures of `pixtrand server`, side by side with nginx in the
# same run (wrk, 64 keep-alive connections, GET /healthz; nginx serves a
# 2-byte file with one worker per core):
#  1. idle resident memory after start-up (goal: under 12 MiB);
#  2. requests per second at log level warn against nginx without access log
#     (goal: at least 1.1 of nginx), and at log level info (one line per
#     request to a file) against nginx with its access log to a file (goal:
#     at least 1.0);
#  3. the same at warn and at info while 200 idle keep-alive connections are
#     open to each server (goals as in 2);
#  4. six rounds against one fresh server at log level info (goal: the last
#     within 5 % of the first), with its threads and memory before and after;
#     each round is followed by one against nginx with its access log, whose
#     own last ÷ first shows how much of a fall is the machine's (the rate of
#     a shared machine drifts with the others' load).
# Rounds interleave the servers so that drift favours none; the figures are
# medians over the rounds.
# Usage: bench/server_bench.sh [rounds]   (needs a built build/src/cmd/pixtrand)
#        DURATION=5s bench/server_bench.sh 3
#        SERVER_CPUS=0-3 WRK_CPUS=4-9 DURATION=5s bench/server_bench.sh 3
# PIXTRAND picks the binary, IN_A_ROW the rounds of 4 (6; 0 skips it).
# SERVER_CPUS pins both servers (taskset -c list) and WRK_CPUS wrk, so that
# the load generator never takes the servers' CPUs. WORKERS is both
# pixtrand's I/O threads and nginx's worker processes (default: the CPUs of
# SERVER_CPUS, else all), WRK_THREADS wrk's threads (default: the CPUs of
# WRK_CPUS, else 2).
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=$(realpath "${PIXTRAND:-build/src/cmd/pixtrand}")
cpus_in() { taskset -c "$1" nproc; }
on_cpus() { # list command... : runs the command on those CPUs (all when empty)
  local list=$1
  shift
  if [ -n "$list" ]; then taskset -c "$list" "$@"; else "$@"; fi
}
SERVER_CPUS=${SERVER_CPUS:-}
WRK_CPUS=${WRK_CPUS:-}
WORKERS=${WORKERS:-$(if [ -n "$SERVER_CPUS" ]; then cpus_in "$SERVER_CPUS"; else nproc; fi)}
WRK_THREADS=${WRK_THREADS:-$(if [ -n "$WRK_CPUS" ]; then cpus_in "$WRK_CPUS"; else echo 2; fi)}
ROUNDS=${1:-3}
DURATION=${DURATION:-10s}
IDLE=${IDLE:-200}
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
wait_up() { for _ in $(seq 100); do curl -sf "http://127.0.0.1:$1/healthz" >/dev/null && return; sleep 0.05; done; }

# pixtrand, once at each log level; the info one writes its lines to a file.
# The HTTP server alone: no browser is started ahead of need (what one costs
# is bench/standby_bench.sh's figure).
start_pixtrand() { # level; sets port and pid
  port=$(free_port)
  local pin=()
  [ -z "$SERVER_CPUS" ] || pin=(taskset -c "$SERVER_CPUS")
  (cd "$work" && PIXTRAND_WORKER_THREADS=$WORKERS exec "${pin[@]}" "$BIN" server --server.addr=127.0.0.1:$port \
    --log.level="$1" --browser.standby=0) >"$work/pixtrand-$1.log" 2>&1 &
  pid=$!
  pids+=($pid)
}
start_pixtrand warn
pwarn=$port pwarn_pid=$pid
start_pixtrand info
pinfo=$port
wait_up "$pwarn"
wait_up "$pinfo"
sleep 1
rss_kib=$(awk '/VmRSS/ {print $2}' /proc/$pwarn_pid/status)
threads=$(awk '/Threads/ {print $2}' /proc/$pwarn_pid/status)

# nginx: one server without access log, one with it (to a file).
noff=$(free_port)
non=$(free_port)
mkdir -p "$work/www"
printf 'OK' >"$work/www/healthz"
cat >"$work/nginx.conf" <<CONF
worker_processes $WORKERS;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 2048; }
http {
  client_body_temp_path $work/tmp;
  server { listen 127.0.0.1:$noff; access_log off; root $work/www; location / { } }
  server { listen 127.0.0.1:$non; access_log $work/nginx-access.log; root $work/www; location / { } }
}
CONF
on_cpus "$SERVER_CPUS" nginx -c "$work/nginx.conf" -p "$work"
wait_up "$noff"
wait_up "$non"

measure() { # port -> "rps p99"
  on_cpus "$WRK_CPUS" wrk -t"$WRK_THREADS" -c64 -d"$DURATION" --latency "http://127.0.0.1:$1/healthz" | awk '
    /Requests\/sec/ {rps=$2}
    /^ +99%/ {p99=$2}
    END {print rps, p99}'
}

# Opens $IDLE keep-alive connections to each given port, each after one
# request, and holds them until its input closes; then tells how many the
# servers had closed meanwhile.
cat >"$work/hold_idle.py" <<'PY'
import socket, sys
n = int(sys.argv[1])
conns = []
for port in sys.argv[2:]:
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", int(port)))
        s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
        s.recv(4096)
        conns.append(s)
print("ready", flush=True)
sys.stdin.read()
closed = 0
for s in conns:
    s.setblocking(False)
    try:
        if s.recv(1) == b"":
            closed += 1
    except BlockingIOError:
        pass
print("closed_by_servers", closed, flush=True)
PY
hold_idle() { python3 -u "$work/hold_idle.py" "$IDLE" "$@"; }

declare -a pw nw pi ni pwi nwi pii nii
echo "set-up: $WORKERS pixtrand I/O threads and nginx workers on CPUs ${SERVER_CPUS:-all}, wrk -t$WRK_THREADS -c64 -d$DURATION on CPUs ${WRK_CPUS:-all}; $(nproc --all) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "round pixtrand_warn nginx_nolog pixtrand_info nginx_log pixtrand_warn_idle nginx_nolog_idle pixtrand_info_idle nginx_log_idle (req/s; p99)"
for r in $(seq "$ROUNDS"); do
  read -r a ap <<<"$(measure "$pwarn")"
  read -r b bp <<<"$(measure "$noff")"
  read -r c cp <<<"$(measure "$pinfo")"
  read -r d dp <<<"$(measure "$non")"
  coproc HOLDER { hold_idle "$pwarn" "$noff" "$pinfo" "$non"; }
  read -r ready <&"${HOLDER[0]}"
  read -r e ep <<<"$(measure "$pwarn")"
  read -r f fp <<<"$(measure "$noff")"
  read -r g gp <<<"$(measure "$pinfo")"
  read -r h hp <<<"$(measure "$non")"
  holder_in=${HOLDER[1]}
  exec {holder_in}>&-
  read -r _ closed <&"${HOLDER[0]}"
  wait "$HOLDER_PID" 2>/dev/null || true
  pw+=("$a"); nw+=("$b"); pi+=("$c"); ni+=("$d"); pwi+=("$e"); nwi+=("$f"); pii+=("$g"); nii+=("$h")
  echo "$r $a;$ap $b;$bp $c;$cp $d;$dp $e;$ep $f;$fp $g;$gp $h;$hp (idle connections closed meanwhile: $closed)"
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a/b}'; }
mpw=$(median "${pw[@]}"); mnw=$(median "${nw[@]}"); mpi=$(median "${pi[@]}"); mni=$(median "${ni[@]}")
mpwi=$(median "${pwi[@]}"); mnwi=$(median "${nwi[@]}"); mpii=$(median "${pii[@]}"); mnii=$(median "${nii[@]}")
echo "idle_rss_mib $(awk -v k="$rss_kib" 'BEGIN {printf "%.1f", k/1024}') (threads $threads; goal < 12)"
echo "healthz_rps_median warn: pixtrand=$mpw nginx=$mnw ratio=$(ratio "$mpw" "$mnw") (goal >= 1.1)"
echo "healthz_rps_median info: pixtrand=$mpi nginx=$mni ratio=$(ratio "$mpi" "$mni") (goal >= 1.0)"
echo "healthz_rps_median warn with $IDLE idle connections: pixtrand=$mpwi nginx=$mnwi ratio=$(ratio "$mpwi" "$mnwi") (goal >= 1.1; $(ratio "$mpwi" "$mpw") of without)"
echo "healthz_rps_median info with $IDLE idle connections: pixtrand=$mpii nginx=$mnii ratio=$(ratio "$mpii" "$mnii") (goal >= 1.0; $(ratio "$mpii" "$mpi") of without)"

# Rounds against one fresh server: its rate must not fall while it runs
# (threads piling up, memory growing).
IN_A_ROW=${IN_A_ROW:-6}
if [ "$IN_A_ROW" -gt 0 ]; then
  start_pixtrand info
  wait_up "$port"
  row=() ref=()
  t0=$(awk '/Threads/ {print $2}' /proc/$pid/status)
  m0=$(awk '/VmRSS/ {print $2}' /proc/$pid/status)
  for r in $(seq "$IN_A_ROW"); do
    read -r x _ <<<"$(measure "$port")"
    read -r y _ <<<"$(measure "$non")"
    row+=("$x") ref+=("$y")
  done
  t1=$(awk '/Threads/ {print $2}' /proc/$pid/status)
  m1=$(awk '/VmRSS/ {print $2}' /proc/$pid/status)
  echo "in_a_row info: ${row[*]} req/s; last/first=$(ratio "${row[-1]}" "${row[0]}") (goal >= 0.95); threads $t0 -> $t1, RSS $m0 -> $m1 KiB"
  echo "in_a_row nginx_log between them: ${ref[*]} req/s; last/first=$(ratio "${ref[-1]}" "${ref[0]}")"
fi
