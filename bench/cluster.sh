#!/usr/bin/env bash
# The cluster of deploy/cluster (three instances over one GlusterFS volume behind HAProxy) against
# one instance alone on the same volume: 4 KiB single uploads with wrk (64 connections) and one
# 256 MiB `curl -T`, with the CPU each part of the stack used. On a 2-core machine this shows
# where the CPU goes, not how far the cluster scales.
set -euo pipefail
cd "$(dirname "$0")/.."
export FERROBIN_BIN=${FERROBIN_BIN:-$PWD/build/ferrobin} FERROBIN_CLI=${FERROBIN_CLI:-$PWD/build/ferrobin-cli}
source bench/lib.sh
source deploy/cluster/env.sh
DUR=${DUR:-5}
deploy/cluster/up.sh > /dev/null
trap 'deploy/cluster/down.sh > /dev/null; cleanup' EXIT
ticks() {  # total user+system ticks of the processes matching each pattern
  local t=0 p v
  for p in $(pgrep -f "^[^ ]*$1" || true); do
    v=$(sed 's/^.*) //' "/proc/$p/stat" 2> /dev/null | awk '{print $12 + $13}')
    t=$((t + ${v:-0}))
  done
  echo $t
}
PARTS=("ferrobin$" "haproxy " "glusterfsd " "glusterfs --log-file")
NAMES=(ferrobin haproxy brick fuse-client)
snapshot() { local s=""; for p in "${PARTS[@]}"; do s="$s $(ticks "$p")"; done; echo "$s"; }
report() {  # before after requests-or-bytes unit
  local -a b=($1) a=($2)
  local out="" i
  for i in "${!NAMES[@]}"; do
    out="$out ${NAMES[$i]} $(python3 -c "print(f'{(${a[$i]}-${b[$i]})/$TICK*1000/$3:.2f}')")"
  done
  echo "    CPU ms per $4:$out"
}
write_signed_puts "$STATE/puts.txt" cluster-test-key
write_put_lua "$STATE/put.lua"
small() {  # name port
  local before after out rps reqs
  before=$(snapshot)
  out=$(PATHS="$STATE/puts.txt" wrk -t2 -c64 -d${DUR}s --latency -s "$STATE/put.lua" "http://127.0.0.1:$2")
  after=$(snapshot)
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  reqs=$(echo "$out" | awk '/requests in/ {print $1}')
  echo "  $1: $rps req/s, p99 $(echo "$out" | awk '$1=="99%" {print $2}'), non-2xx $(echo "$out" | awk '/Non-2xx/ {print $4}')"
  report "$before" "$after" "($reqs/1000)" "1000 requests"
}
SRC=$STATE/large.bin
head -c $((256 << 20)) /dev/urandom > "$SRC"
Q=$(python3 -c '
import hmac, hashlib, urllib.parse
o = "{\"Key\":\"large.bin\"}"
print("signature=%s&options=%s" % (hmac.new(b"cluster-test-key", o.encode(), hashlib.sha256).hexdigest(), urllib.parse.quote(o, safe="")))')
large() {  # name port
  local before after t
  before=$(snapshot)
  t=$(curl -s -o /dev/null -w '%{time_total}' -T "$SRC" "http://127.0.0.1:$2/upload?$Q")
  after=$(snapshot)
  echo "  $1: $(python3 -c "print(f'{256/$t:.0f}')") MB/s"
  report "$before" "$after" 0.25 "GiB"
}
echo "4 KiB single uploads, 64 connections, ${DUR} s"
for r in 1 2; do
  small "one instance      " "${INSTANCE_PORTS[0]}"
  small "three via HAProxy " "$BALANCER_PORT"
done
echo "one 256 MiB upload"
for r in 1 2; do
  large "one instance      " "${INSTANCE_PORTS[0]}"
  large "three via HAProxy " "$BALANCER_PORT"
done
cmp -s "$SRC" "$UPLOADS/large.bin" && echo "stored file identical to the source"
