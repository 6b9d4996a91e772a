#!/usr/bin/env bash
# GET /health latency while another client uploads 4 GiB as fast as it can. For comparison, the
# same probe against the idle server while dd writes the same amount to the same disk, once with
# direct I/O and once through the page cache, with no ferrobin upload involved: what the machine
# itself does to every process's latency while it writes that much.
source "$(dirname "$0")/lib.sh"
PF=19500
SIZE_MB=${SIZE_MB:-4096}
SRC=/dev/shm/ferrobin-bench-load
head -c $((SIZE_MB << 20)) /dev/zero > "$SRC"
trap 'rm -f "$SRC"; cleanup' EXIT
start_ferrobin $PF "  maxSize: $(((SIZE_MB + 1) << 20))"
Q=$(sign '{"Key":"load.bin"}')
curl -s -o /dev/null ${RATE:+--limit-rate $RATE} -T "$SRC" "http://127.0.0.1:$PF/upload?$Q" &
UPLOAD=$!
sleep 0.3
summary() { echo "$(echo "$1" | awk '/Requests\/sec/ {print $2}') req/s, p50 $(echo "$1" | awk '$1=="50%" {print $2}'), p99 $(echo "$1" | awk '$1=="99%" {print $2}')"; }
# probe_during PID WHAT: the health probe while PID runs, then waits for it.
probe_during() {
  local out
  out=$(wrk -t1 -c4 -d3s --latency "http://127.0.0.1:$PF/health")
  kill -0 "$1" 2>/dev/null && echo "($2 still running during the whole measurement)"
  wait "$1" || true
  PROBE=$(summary "$out")
}
probe_during $UPLOAD upload
echo "health during upload: $PROBE"
sleep 1
echo "health, idle server: $(summary "$(wrk -t1 -c4 -d2s --latency "http://127.0.0.1:$PF/health")")"
dd if="$SRC" of="$WORK/dd.bin" bs=1M oflag=direct status=none &
sleep 0.3
probe_during $! dd
echo "health, idle server, dd writing to the disk: $PROBE"
rm -f "$WORK/dd.bin"
sync
dd if="$SRC" of="$WORK/dd.bin" bs=1M status=none &
sleep 0.3
probe_during $! "buffered dd"
echo "health, idle server, dd writing through the page cache: $PROBE"
