#!/usr/bin/env bash
# What each speed trick of base/speed_tricks.h gains, in one run: two ferrobin processes of the
# same binary side by side, one with the trick switched off (FERROBIN_PLAIN), measured in short
# alternating rounds with the same load; the means and the CPU per request compared.
# Usage: bench/tricks.sh [BUILD]   (ROUNDS, DUR as in the other benchmarks; ONLY="idle-read" and
# so on for some of them)
source "$(dirname "$0")/lib.sh"
ROUNDS=${ROUNDS:-6}
DUR=${DUR:-3}

# start_pair TRICK: ferrobin with every trick on port 19800, without TRICK on 19801.
start_pair() {
  local dir
  for side in on off; do
    dir="$WORK/$side"
    mkdir -p "$dir"
    local port=$([ $side = on ] && echo 19800 || echo 19801)
    printf 'apikey: bench\nserver:\n  port: %s\nupload:\n  maxSize: 2147483648\n  chunkTtl: -1\n  dir: %s\n' \
      "$port" "$dir/uploads" > "$dir/config.yaml"
    local plain=$([ $side = on ] && echo "" || echo "$1")
    (cd "$dir" && exec env FERROBIN_PLAIN="$plain" setsid "$BIN" > "$dir/access.log" 2> "$dir/process.log") &
    PIDS+=($!)
    eval "PID_$side=$!"
    wait_port "$port"
  done
}
stop_pair() {
  kill "$PID_on" "$PID_off" 2>/dev/null || true
  wait "$PID_on" "$PID_off" 2>/dev/null || true
  rm -rf "$WORK/on" "$WORK/off"
}

# wrk_ab NAME WRK_ARGS...: alternating rounds against both; prints the comparison.
wrk_ab() {
  local name=$1; shift
  local on_rps=0 off_rps=0 on_cpu=0 off_cpu=0
  for r in $(seq 1 "$ROUNDS"); do
    for side in $([ $((r % 2)) -eq 1 ] && echo "on off" || echo "off on"); do
      local port=$([ $side = on ] && echo 19800 || echo 19801)
      local pid=$([ $side = on ] && echo "$PID_on" || echo "$PID_off")
      local before after out rps reqs
      before=$(cpu_ticks "$pid")
      out=$(wrk -t2 -c64 -d${DUR}s "$@" "http://127.0.0.1:$port${WRK_PATH:-}")
      after=$(cpu_ticks "$pid")
      rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
      reqs=$(echo "$out" | awk '/requests in/ {print $1}')
      if [ $side = on ]; then
        on_rps=$(python3 -c "print($on_rps + $rps)"); on_cpu=$((on_cpu + after - before))
        on_reqs=$(( ${on_reqs:-0} + reqs ))
      else
        off_rps=$(python3 -c "print($off_rps + $rps)"); off_cpu=$((off_cpu + after - before))
        off_reqs=$(( ${off_reqs:-0} + reqs ))
      fi
    done
  done
  python3 - "$name" "$on_rps" "$off_rps" "$on_cpu" "$off_cpu" "$on_reqs" "$off_reqs" "$ROUNDS" "$TICK" <<'PY'
import sys
name = sys.argv[1]
on_rps, off_rps = float(sys.argv[2]), float(sys.argv[3])
on_cpu, off_cpu, on_reqs, off_reqs, rounds, tick = map(int, sys.argv[4:])
on_ms = on_cpu * 1000 / tick / (on_reqs / 1000)
off_ms = off_cpu * 1000 / tick / (off_reqs / 1000)
print(f"  {name}: on {on_rps/rounds:.0f} req/s, off {off_rps/rounds:.0f} req/s: "
      f"throughput {on_rps/off_rps:.3f}x; CPU {on_ms:.2f} vs {off_ms:.2f} ms per 1000 requests "
      f"({(off_ms/on_ms - 1)*100:+.1f}% without)")
PY
  unset on_reqs off_reqs
}

write_put_lua "$WORK/put.lua"
python3 - "$WORK" <<'PY'
import hmac, hashlib, sys, urllib.parse
def signed(key):
    o = '{"Key":"%s"}' % key
    s = hmac.new(b"bench", o.encode(), hashlib.sha256).hexdigest()
    return "/upload?signature=%s&options=%s" % (s, urllib.parse.quote(o, safe=""))
with open(sys.argv[1] + "/paths.txt", "w") as f:
    f.write("\n".join(signed("small/k%d.bin" % i) for i in range(20000)))
PY

ONLY=" ${ONLY:-idle-read thread-caches log-batch} "
for trick in idle-read thread-caches log-batch; do
  [[ $ONLY == *" $trick "* ]] || continue
  echo "== $trick"
  start_pair "$trick"
  WRK_PATH=/health wrk_ab "GET /health"
  PATHS="$WORK/paths.txt" wrk_ab "4 KiB PUT" -s "$WORK/put.lua"
  stop_pair
done
