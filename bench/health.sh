#!/usr/bin/env bash
# GET /health: ferrobin against nginx returning the same JSON, wrk with 64 connections; then
# ferrobin's idle footprint and start-up time.
source "$(dirname "$0")/lib.sh"
PF=19100 PN=19101
start_ferrobin $PF
start_nginx $PN 'location = /health { default_type "application/json; charset=utf-8"; return 200 "{\"status\":\"ok\",\"timestamp\":\"2026-12-16T00:00:00Z\"}"; }'
DUR=${DUR:-10}
run() {  # name port pids...
  local name=$1 port=$2; shift 2
  wrk -t2 -c64 -d2s "http://127.0.0.1:$port/health" > /dev/null  # warm-up
  local before after out
  before=$(cpu_ticks "$@")
  out=$(wrk -t2 -c64 -d${DUR}s --latency "http://127.0.0.1:$port/health")
  after=$(cpu_ticks "$@")
  local rps p99 reqs
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  p99=$(echo "$out" | awk '$1=="99%" {print $2}')
  reqs=$(echo "$out" | awk '/requests in/ {print $1}')
  echo "$name: $rps req/s, p99 $p99, CPU $(python3 -c "print(f'{($after-$before)*1000/$TICK/($reqs/1000):.1f}')") ms per 1000 requests"
}
for round in 1 2; do
  run ferrobin $PF "$FERROBIN_PID"
  run nginx $PN $(nginx_pids)
done
echo "ferrobin request log lines: $(wc -l < "$WORK/f/access.log")"
python3 "$(dirname "$0")/idle.py" "$BIN" "$WORK"
