#!/usr/bin/env bash
# What counting for the metrics listener costs: GET /health and 4 KiB single uploads with wrk
# (64 connections) against two instances of the same binary, one with server/metricsPort set and
# one without, in alternating short rounds.
source "$(dirname "$0")/lib.sh"
POFF=19800 PON=19801 PM=19802
DUR=${DUR:-4}
ROUNDS=${ROUNDS:-4}
start_ferrobin $POFF "  maxSize: 1048576" off
OFF_PID=$FERROBIN_PID
start_ferrobin $PON "  maxSize: 1048576" on "  metricsPort: $PM"
ON_PID=$FERROBIN_PID
write_signed_puts "$WORK/puts.txt"
write_put_lua "$WORK/put.lua"
declare -A sum
run() {  # what name port
  local out rps
  if [ "$1" = health ]; then
    out=$(wrk -t2 -c64 -d${DUR}s "http://127.0.0.1:$3/health")
  else
    out=$(PATHS="$WORK/puts.txt" wrk -t2 -c64 -d${DUR}s -s "$WORK/put.lua" "http://127.0.0.1:$3")
  fi
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  echo "  $1, metrics $2: $rps req/s"
  sum[$1 $2]=$(python3 -c "print(${sum[$1 $2]:-0} + $rps)")
}
for what in health put; do
  wrk -t2 -c64 -d1s "http://127.0.0.1:$POFF/health" > /dev/null
  wrk -t2 -c64 -d1s "http://127.0.0.1:$PON/health" > /dev/null
  for r in $(seq 1 "$ROUNDS"); do
    if [ $((r % 2)) -eq 1 ]; then run $what off $POFF; run $what on $PON
    else run $what on $PON; run $what off $POFF; fi
  done
  python3 -c "on=${sum[$what on]}/$ROUNDS; off=${sum[$what off]}/$ROUNDS; print(f'$what: metrics on {on:.0f} req/s, off {off:.0f} req/s, on/off {on/off:.3f}')"
done
curl -s "http://127.0.0.1:$PM/metrics" | grep -E '^ferrobin_requests_total|^ferrobin_stored_bytes_total'
