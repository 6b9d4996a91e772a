#!/usr/bin/env bash
# 4 KiB single uploads with wrk and 64 connections to distinct keys: ferrobin with notifications
# on (each store writes its event to the outbox before the answer; a receiver that takes every
# event answers the deliveries) against the same without, rounds alternating which goes first.
source "$(dirname "$0")/lib.sh"
PF=19460 PN=19461 PR=19462
DUR=${DUR:-5}
ROUNDS=${ROUNDS:-3}
"$ROOT/$BUILD/bench_sink" $PR & PIDS+=($!)
wait_port $PR
start_ferrobin $PF "  maxSize: 1048576" plain
start_ferrobin $PN "  maxSize: 1048576
notify:
  url: http://127.0.0.1:$PR/hook
  secret: bench-notify-secret" notified
NOTIFIED_PID=$FERROBIN_PID
write_signed_puts "$WORK/distinct.txt"
write_put_lua "$WORK/put.lua"
declare -A rps_of p99_of
run() {  # name port
  local out rps p99
  out=$(PATHS="$WORK/distinct.txt" wrk -t2 -c64 -d${DUR}s --latency -s "$WORK/put.lua" "http://127.0.0.1:$2")
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  p99=$(echo "$out" | awk '$1=="99%" {print $2}')
  echo "  $1: $rps req/s, p99 $p99"
  rps_of[$1]+=" $rps"
  p99_of[$1]+=" $p99"
}
for r in $(seq 1 "$ROUNDS"); do
  echo "round $r"
  if [ $((r % 2)) -eq 1 ]; then run "without" $PF; run "notified" $PN; else run "notified" $PN; run "without" $PF; fi
done
sleep 2
left=$(find "$WORK/notified/uploads/.chunks" -name '*.json' 2> /dev/null | wc -l)
echo "events still waiting in the outbox 2 s after the last round: $left"
w=$(median ${rps_of[without]}) n=$(median ${rps_of[notified]})
wp=$(median ${p99_of[without]}) np=$(median ${p99_of[notified]})
python3 -c "print(f'medians: without {$w:.0f} req/s p99 {$wp:.1f} ms, with notifications {$n:.0f} req/s p99 {$np:.1f} ms; with / without {$n/$w:.2f}x')"
