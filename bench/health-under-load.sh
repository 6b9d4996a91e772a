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
out=$(wrk -t1 -c4 -d3s --latency "http://127.0.0.1:$PF/health")
kill -0 $UPLOAD 2>/dev/null && echo "(upload still running during the whole measurement)"
wait $UPLOAD || true
echo "health during upload: $(summary "$out")"
sleep 1
echo "health, idle server: $(summary "$(wrk -t1 -c4 -d2s --latency "http://127.0.0.1:$PF/health")")"
dd if="$SRC" of="$WORK/dd.bin" bs=1M oflag=direct status=none &
DD=$!
sleep 0.3
out=$(wrk -t1 -c4 -d3s --latency "http://127.0.0.1:$PF/health")
kill -0 $DD 2>/dev/null && echo "(dd still running during the whole measurement)"
wait $DD || true
echo "health, idle server, dd writing to the disk: $(summary "$out")"
rm -f "$WORK/dd.bin"
sync
dd if="$SRC" of="$WORK/dd.bin" bs=1M status=none &
DD=$!
sleep 0.3
out=$(wrk -t1 -c4 -d3s --latency "http://127.0.0.1:$PF/health")
kill -0 $DD 2>/dev/null && echo "(buffered dd still running during the whole measurement)"
wait $DD || true
echo "health, idle server, dd writing through the page cache: $(summary "$out")"
