#!/usr/bin/env bash
# 4 KiB single uploads with wrk and 64 connections, to distinct keys and to one key: ferrobin
# against nginx's WebDAV PUT on the same disk.
source "$(dirname "$0")/lib.sh"
PF=19400 PN=19401
DUR=${DUR:-5}
ROUNDS=${ROUNDS:-3}
start_ferrobin $PF "  maxSize: 1048576"
start_nginx $PN "location /dav/ { dav_methods PUT; client_max_body_size 0; create_full_put_path on; }"
python3 - "$WORK" <<'PY'
import hmac, hashlib, sys, urllib.parse
work = sys.argv[1]
def signed(key):
    o = '{"Key":"%s"}' % key
    s = hmac.new(b"bench", o.encode(), hashlib.sha256).hexdigest()
    return "/upload?signature=%s&options=%s" % (s, urllib.parse.quote(o, safe=""))
with open(f"{work}/ferrobin-distinct.txt", "w") as f:
    f.write("\n".join(signed("small/k%d.bin" % i) for i in range(20000)))
with open(f"{work}/ferrobin-one.txt", "w") as f:
    f.write(signed("small/one.bin"))
with open(f"{work}/nginx-distinct.txt", "w") as f:
    f.write("\n".join("/dav/small/k%d.bin" % i for i in range(20000)))
with open(f"{work}/nginx-one.txt", "w") as f:
    f.write("/dav/small/one.bin")
PY
write_put_lua "$WORK/put.lua"
declare -A rps_of p99_of
run() {  # name port list
  local out rps p99
  out=$(PATHS="$WORK/$3" wrk -t2 -c64 -d${DUR}s --latency -s "$WORK/put.lua" "http://127.0.0.1:$2")
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  p99=$(echo "$out" | awk '$1=="99%" {print $2}')
  local non2xx
  non2xx=$(echo "$out" | awk '/Non-2xx/ {print $4}')
  echo "  $1: $rps req/s, p99 $p99${non2xx:+, non-2xx $non2xx}"
  rps_of[$1]+=" $rps"
  p99_of[$1]+=" $p99"
}
# Rounds alternate which server goes first: the disk's state drifts during a run.
for kind in distinct one; do
  for r in $(seq 1 "$ROUNDS"); do
    echo "$kind keys, round $r"
    if [ $((r % 2)) -eq 1 ]; then
      run "ferrobin $kind" $PF "ferrobin-$kind.txt"; run "nginx    $kind" $PN "nginx-$kind.txt"
    else
      run "nginx    $kind" $PN "nginx-$kind.txt"; run "ferrobin $kind" $PF "ferrobin-$kind.txt"
    fi
  done
  f=$(median ${rps_of["ferrobin $kind"]}) n=$(median ${rps_of["nginx    $kind"]})
  fp=$(median ${p99_of["ferrobin $kind"]}) np=$(median ${p99_of["nginx    $kind"]})
  python3 -c "print(f'$kind keys, medians: ferrobin {$f:.0f} req/s p99 {$fp:.1f} ms, nginx {$n:.0f} req/s p99 {$np:.1f} ms; throughput {$f/$n:.2f}x, p99 {$fp/$np:.2f}x nginx\'s')"
done
