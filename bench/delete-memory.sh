#!/usr/bin/env bash
# Memory of one huge delete: the server's resident set before, at its peak during, and after one
# POST /upload/delete of N keys that name nothing (the body's largest case: 1 million keys, then
# the 8 MiB body's worth of empty keys). The peak must stay a small multiple of the body and be
# given back afterwards.
source "$(dirname "$0")/lib.sh"
P=19810
start_ferrobin $P
rss() { awk -v k="$2" '$1 == k":" {print int($2 / 1024)}' "/proc/$1/status"; }
# 1 million keys, a third of them names of files that do not exist; then 2.79 million empty keys,
# as many as the 8 MiB body holds.
for n in 1000000 2790000; do
  python3 - "$WORK/body.json" "$n" <<'PY'
import sys
n = int(sys.argv[2])
named = n // 3 if n <= 1000000 else 0
keys = ['"k/%d"' % i for i in range(named)] + ['""'] * (n - named)
with open(sys.argv[1], "w") as f:
    f.write('{"keys":[' + ",".join(keys) + "]}")
PY
  # A fresh server each round, so that the peak (VmHWM) is this delete's.
  kill "$FERROBIN_PID"; wait "$FERROBIN_PID" 2>/dev/null || true
  start_ferrobin $P
  curl -s "http://127.0.0.1:$P/health" > /dev/null
  idle=$(rss "$FERROBIN_PID" VmRSS)
  body_mb=$(( $(stat -c %s "$WORK/body.json") / 1048576 ))
  start=$(date +%s.%N)
  size=$(curl -s -o "$WORK/answer.json" -w '%{size_download}' -X POST --data-binary "@$WORK/body.json" \
    "http://127.0.0.1:$P/upload/delete?$(sign '{}')")
  secs=$(python3 -c "print(f'{$(date +%s.%N) - $start:.1f}')")
  sleep 0.5
  peak=$(rss "$FERROBIN_PID" VmHWM)
  after=$(rss "$FERROBIN_PID" VmRSS)
  echo "delete of $n keys (body $body_mb MiB, answer $((size / 1048576)) MiB, ${secs} s):" \
    "idle $idle MiB, peak $peak MiB ($((peak - idle)) above idle), after $after MiB"
  if [ "$n" -le 1000000 ] && [ $((peak - idle)) -gt 256 ]; then
    echo "FAIL: more than 256 MiB above idle for 1 million keys" >&2; exit 1
  fi
  if [ $((after - idle)) -gt 64 ]; then echo "FAIL: more than 64 MiB kept afterwards" >&2; exit 1; fi
done
