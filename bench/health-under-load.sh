#!/usr/bin/env bash
# GET /health latency while another client uploads 4 GiB as fast as it can.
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
out=$(wrk -t1 -c4 -d3s --latency "http://127.0.0.1:$PF/health")
kill -0 $UPLOAD 2>/dev/null && echo "(upload still running during the whole measurement)"
wait $UPLOAD || true
echo "health during upload: $(echo "$out" | awk '/Requests\/sec/ {print $2}') req/s, p50 $(echo "$out" | awk '$1=="50%" {print $2}'), p99 $(echo "$out" | awk '$1=="99%" {print $2}')"
