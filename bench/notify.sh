#!/usr/bin/env bash
# 4 KiB single uploads with wrk and 64 connections to distinct keys: ferrobin with notifications
# on (each store writes its event to the outbox before the answer; a receiver that takes every
# event answers the deliveries) against the same without, rounds alternating which goes first;
# each run's deliveries are done before the next run starts. The same again with `durable` on,
# where each stored file's event is on disk with the stored file.
source "$(dirname "$0")/lib.sh"
PF=19460 PN=19461 PR=19462 PFD=19463 PND=19464
DUR=${DUR:-5}
ROUNDS=${ROUNDS:-3}
"$ROOT/$BUILD/bench_sink" $PR & PIDS+=($!)
wait_port $PR
NOTIFY="notify:
  url: http://127.0.0.1:$PR/hook
  secret: bench-notify-secret"
start_ferrobin $PF "  maxSize: 1048576" plain
start_ferrobin $PN "  maxSize: 1048576
$NOTIFY" notified
start_ferrobin $PFD "  maxSize: 1048576
  durable: true" plain-durable
start_ferrobin $PND "  maxSize: 1048576
  durable: true
$NOTIFY" notified-durable
write_signed_puts "$WORK/distinct.txt"
write_put_lua "$WORK/put.lua"
declare -A rps_of p99_of
# Events still waiting in the notified servers' outboxes (records of their logs, at multiples of
# 512 bytes, marked "E").
waiting() {
  python3 -c 'import glob, sys
logs = [open(p, "rb").read() for p in glob.glob(sys.argv[1] + "/notified*/uploads/.chunks/..outbox.*/log.*")]
print(sum(d[i] == ord("E") for d in logs for i in range(0, len(d), 512)))' "$WORK"
}
run() {  # name port
  local out rps p99 left drained=0
  out=$(PATHS="$WORK/distinct.txt" wrk -t2 -c64 -d${DUR}s --latency -s "$WORK/put.lua" "http://127.0.0.1:$2")
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  p99=$(echo "$out" | awk '$1=="99%" {print $2}')
  # The deliveries a run left waiting are done before the next run, which they would slow.
  left=$(waiting)
  while [ "$(waiting)" -gt 0 ] && [ $drained -lt 300 ]; do sleep 0.2; drained=$((drained + 1)); done
  echo "  $1: $rps req/s, p99 $p99; events waiting at its end $left, delivered within $((drained / 5)) s"
  rps_of[$1]+=" $rps"
  p99_of[$1]+=" $p99"
}
for r in $(seq 1 "$ROUNDS"); do
  echo "round $r"
  if [ $((r % 2)) -eq 1 ]; then
    run "without" $PF; run "notified" $PN; run "durable-without" $PFD; run "durable-notified" $PND
  else
    run "durable-notified" $PND; run "durable-without" $PFD; run "notified" $PN; run "without" $PF
  fi
done
sleep 2
echo "events still waiting in the outboxes 2 s after the last round: $(waiting)"
for mode in "" durable-; do
  w=$(median ${rps_of[${mode}without]}) n=$(median ${rps_of[${mode}notified]})
  wp=$(median ${p99_of[${mode}without]}) np=$(median ${p99_of[${mode}notified]})
  python3 -c "print(f'${mode:-buffered-}medians: without {$w:.0f} req/s p99 {$wp:.1f} ms, with notifications {$n:.0f} req/s p99 {$np:.1f} ms; with / without {$n/$w:.2f}x')"
  # Each round's two runs are neighbours, the disk's drift between them least: their ratios too.
  python3 -c "import statistics, sys
w, n = (list(map(float, a.split())) for a in sys.argv[1:])
print(f'  ${mode:-buffered-}rounds: with / without {\" \".join(f\"{b / a:.2f}\" for a, b in zip(w, n))}, median {statistics.median(b / a for a, b in zip(w, n)):.2f}x')" "${rps_of[${mode}without]}" "${rps_of[${mode}notified]}"
done
