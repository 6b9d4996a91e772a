#!/usr/bin/env bash
# One 1 GiB `curl -T` PUT from /dev/shm to ferrobin (its write path as shipped, streamed through
# the page cache; with the Sha256 option, which the server checks while storing; and with direct
# writes, the path before), to nginx's WebDAV PUT into the same disk, and to a sink that discards
# the body, interleaved round by round; beside them `dd oflag=direct` of the same file to the same
# disk, alone and while uploads to the sink keep the CPUs busy. The slower of the sink and dd alone
# is this machine's limit for one upload. Every round runs twice: "warm" (the page cache as the
# last round left it) and "cold" (every clean page dropped before each upload, where the benchmark
# runs as root: freed memory is then fresh, as on a machine whose cache was emptied; skipped with a
# line saying so otherwise). The most memory the system held dirty during each upload is printed.
source "$(dirname "$0")/lib.sh"
PF=19200 PN=19201 PS=19202 PD=19203
SIZE_MB=${SIZE_MB:-1024}
ROUNDS=${ROUNDS:-3}
SRC=/dev/shm/ferrobin-bench-upload
head -c $((SIZE_MB << 20)) /dev/urandom > "$SRC"
trap 'rm -f "$SRC"; cleanup' EXIT
FERROBIN_PLAIN=streamed-writes start_ferrobin $PD "  maxSize: $(((SIZE_MB + 1) << 20))" d
DIRECT_PID=$FERROBIN_PID
start_ferrobin $PF "  maxSize: $(((SIZE_MB + 1) << 20))"
start_nginx $PN "location /dav/ { dav_methods PUT; client_max_body_size 0; create_full_put_path on; }"
"$ROOT/$BUILD/bench_sink" $PS & PIDS+=($!)
wait_port $PS
Q=$(sign '{"Key":"big.bin"}')
QS=$(sign "{\"Key\":\"big.bin\",\"Sha256\":\"$(sha256sum "$SRC" | cut -c1-64)\"}")
declare -A total_time total_cpu times dirty
COLD=0
[ -w /proc/sys/vm/drop_caches ] && COLD=1
[ $COLD = 1 ] || echo "cold rounds skipped: /proc/sys/vm/drop_caches is not writable (not root)"
put() {  # name url pids...
  local name=$1 url=$2; shift 2
  local before after t peak
  if [ "$STATE" = cold ]; then sync; echo 3 > /proc/sys/vm/drop_caches; fi
  # The most memory held dirty while the upload runs, sampled every 20 ms.
  (peak=0; while [ ! -e "$WORK/put.done" ]; do
     d=$(awk '/^Dirty:/ {print $2}' /proc/meminfo); [ "$d" -gt "$peak" ] && peak=$d
     echo "$peak" > "$WORK/dirty.peak"; sleep 0.02; done) &
  local sampler=$!
  before=$(cpu_ticks "$@")
  t=$(curl -s -o /dev/null -w '%{time_total}' -T "$SRC" "$url")
  after=$(cpu_ticks "$@")
  touch "$WORK/put.done"; wait "$sampler"; rm -f "$WORK/put.done"
  peak=$(cat "$WORK/dirty.peak")
  name=$name.$STATE
  dirty[$name]=$(( ${dirty[$name]:-0} > peak ? ${dirty[$name]:-0} : peak ))
  total_time[$name]=$(python3 -c "print(${total_time[$name]:-0} + $t)")
  times[$name]="${times[$name]:-} $t"
  total_cpu[$name]=$(( ${total_cpu[$name]:-0} + after - before ))
  printf '  %-16s %6.0f MB/s  (%.2f s, server CPU %.2f s, dirty at most %d MiB)\n' "$name" \
    "$(python3 -c "print($SIZE_MB / $t)")" "$t" "$(python3 -c "print(($after - $before) / $TICK)")" \
    $((peak / 1024))
}
dd_direct() {  # name label: dd of the same file to the same disk, past the page cache
  sync
  local t0 t
  t0=$(date +%s%N)
  dd if="$SRC" of="$WORK/dd.bin" bs=4M oflag=direct status=none
  t=$(python3 -c "print(($(date +%s%N) - $t0) / 1e9)")
  rm -f "$WORK/dd.bin"
  times[$1.$STATE]="${times[$1.$STATE]:-} $t"
  printf '  %-9s %6.0f MB/s  (%.2f s)\n' "$2" "$(python3 -c "print($SIZE_MB / $t)")" "$t"
}
for r in $(seq 1 "$ROUNDS"); do
  for STATE in warm cold; do
    [ $STATE = cold ] && [ $COLD = 0 ] && continue
    echo "round $r, $STATE"
    put ferrobin "http://127.0.0.1:$PF/upload?$Q" "$FERROBIN_PID"
    put f+sha256 "http://127.0.0.1:$PF/upload?$QS" "$FERROBIN_PID"
    put f-direct "http://127.0.0.1:$PD/upload?$Q" "$DIRECT_PID"
    put nginx "http://127.0.0.1:$PN/dav/big.bin" $(nginx_pids)
    put sink "http://127.0.0.1:$PS/" "${PIDS[-1]}"
  done
  STATE=warm
  dd_direct dd "dd direct"
  # The same while uploads to the sink keep both CPUs busy, as an upload does: on a virtual
  # machine the disk's speed may depend on them.
  (while [ ! -e "$WORK/dd.done" ]; do curl -s -o /dev/null -T "$SRC" "http://127.0.0.1:$PS/"; done) &
  loader=$!
  dd_direct dd_busy "dd busy"
  touch "$WORK/dd.done"
  wait "$loader" || true
  rm -f "$WORK/dd.done"
done
cmp -s "$SRC" "$WORK/f/uploads/big.bin" && echo "stored file identical to the source"
cmp -s "$SRC" "$WORK/d/uploads/big.bin" && echo "stored file (direct writes) identical to the source"
states=warm
[ $COLD = 1 ] && states="warm cold"
for st in $states; do
  for n in ferrobin f+sha256 f-direct nginx sink; do
    printf '%-16s mean %6.0f MB/s, server CPU %.2f s per GiB, dirty at most %d MiB\n' "$n.$st" \
      "$(python3 -c "print($SIZE_MB * $ROUNDS / ${total_time[$n.$st]})")" \
      "$(python3 -c "print(${total_cpu[$n.$st]} / $TICK / $ROUNDS / ($SIZE_MB / 1024))")" \
      $((${dirty[$n.$st]} / 1024))
  done
done
echo "ferrobin peak resident memory: $(awk '/VmHWM/ {printf "%.1f MiB", $2/1024}' /proc/$FERROBIN_PID/status)"
median_rate() { python3 -c "import statistics,sys; print($SIZE_MB / statistics.median(map(float, sys.argv[1:])))" ${times[$1]}; }
d=$(median_rate dd.warm) b=$(median_rate dd_busy.warm)
for st in $states; do
  f=$(median_rate ferrobin.$st) n=$(median_rate nginx.$st) s=$(median_rate sink.$st)
  x=$(median_rate f-direct.$st) h=$(median_rate f+sha256.$st)
  python3 -c "f,n,s,x,h,d,b=$f,$n,$s,$x,$h,$d,$b; print(f'$st medians: ferrobin {f:.0f} MB/s (with Sha256 {h:.0f}; direct writes {x:.0f}), nginx {n:.0f}, sink {s:.0f}, dd direct {d:.0f} (busy {b:.0f}); ferrobin / nginx {f/n:.2f}x, direct writes / nginx {x/n:.2f}x')"
done
