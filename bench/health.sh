#!/usr/bin/env bash
# GET /health: ferrobin against nginx returning the same JSON, wrk with 64 connections; then
# ferrobin's idle footprint and start-up time.
source "$(dirname "$0")/lib.sh"
PF=19100 PN=19101
start_ferrobin $PF
start_nginx $PN 'location = /health { default_type "application/json; charset=utf-8"; return 200 "{\"status\":\"ok\",\"timestamp\":\"2026-12-16T00:00:00Z\"}"; }'
DUR=${DUR:-5}
ROUNDS=${ROUNDS:-4}
declare -A rps_of cpu_of p99_of
run() {  # name port pids...
  local name=$1 port=$2; shift 2
  wrk -t2 -c64 -d1s "http://127.0.0.1:$port/health" > /dev/null  # warm-up
  local before after out
  before=$(cpu_ticks "$@")
  out=$(wrk -t2 -c64 -d${DUR}s --latency "http://127.0.0.1:$port/health")
  after=$(cpu_ticks "$@")
  local rps p99 reqs cpu
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  p99=$(echo "$out" | awk '$1=="99%" {print $2}')
  reqs=$(echo "$out" | awk '/requests in/ {print $1}')
  cpu=$(python3 -c "print(f'{($after-$before)*1000/$TICK/($reqs/1000):.1f}')")
  echo "  $name: $rps req/s, p99 $p99, CPU $cpu ms per 1000 requests"
  rps_of[$name]+=" $rps"
  cpu_of[$name]+=" $cpu"
  p99_of[$name]+=" $p99"
}
# The machine's speed drifts by tens of percent within a minute: short rounds, alternating which
# server goes first, and the medians compared.
for round in $(seq 1 "$ROUNDS"); do
  echo "round $round"
  if [ $((round % 2)) -eq 1 ]; then
    run ferrobin $PF "$FERROBIN_PID"; run nginx $PN $(nginx_pids)
  else
    run nginx $PN $(nginx_pids); run ferrobin $PF "$FERROBIN_PID"
  fi
done
fr=$(median ${rps_of[ferrobin]}) nr=$(median ${rps_of[nginx]})
fc=$(median ${cpu_of[ferrobin]}) nc=$(median ${cpu_of[nginx]})
fp=$(median ${p99_of[ferrobin]}) np=$(median ${p99_of[nginx]})
python3 -c "print(f'medians: ferrobin {$fr:.0f} req/s vs nginx {$nr:.0f} req/s: {$fr/$nr:.2f}x; p99 {$fp:.2f} ms vs {$np:.2f} ms; CPU {$fc:.1f} vs {$nc:.1f} ms per 1000')"
echo "ferrobin request log lines: $(wc -l < "$WORK/f/access.log")"
python3 "$(dirname "$0")/idle.py" "$BIN" "$WORK"
