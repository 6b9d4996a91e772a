#!/usr/bin/env bash
# One 1 GiB `curl -T` PUT from /dev/shm to ferrobin (without and with the Sha256 option, which
# the server checks while storing), to nginx's WebDAV PUT into the same disk, and to a sink that
# discards the body, interleaved round by round; beside them `dd oflag=direct` of the same file to
# the same disk, alone and while uploads to the sink keep the CPUs busy. The slower of the sink
# and dd alone is this machine's limit for one upload.
source "$(dirname "$0")/lib.sh"
PF=19200 PN=19201 PS=19202
SIZE_MB=${SIZE_MB:-1024}
ROUNDS=${ROUNDS:-3}
SRC=/dev/shm/ferrobin-bench-upload
head -c $((SIZE_MB << 20)) /dev/urandom > "$SRC"
trap 'rm -f "$SRC"; cleanup' EXIT
start_ferrobin $PF "  maxSize: $(((SIZE_MB + 1) << 20))"
start_nginx $PN "location /dav/ { dav_methods PUT; client_max_body_size 0; create_full_put_path on; }"
"$ROOT/$BUILD/bench_sink" $PS & PIDS+=($!)
wait_port $PS
Q=$(sign '{"Key":"big.bin"}')
QS=$(sign "{\"Key\":\"big.bin\",\"Sha256\":\"$(sha256sum "$SRC" | cut -c1-64)\"}")
declare -A total_time total_cpu times
put() {  # name url pids...
  local name=$1 url=$2; shift 2
  local before after t
  before=$(cpu_ticks "$@")
  t=$(curl -s -o /dev/null -w '%{time_total}' -T "$SRC" "$url")
  after=$(cpu_ticks "$@")
  total_time[$name]=$(python3 -c "print(${total_time[$name]:-0} + $t)")
  times[$name]="${times[$name]:-} $t"
  total_cpu[$name]=$(( ${total_cpu[$name]:-0} + after - before ))
  printf '  %-9s %6.0f MB/s  (%.2f s, server CPU %.2f s)\n' "$name" \
    "$(python3 -c "print($SIZE_MB / $t)")" "$t" "$(python3 -c "print(($after - $before) / $TICK)")"
}
dd_direct() {  # name label: dd of the same file to the same disk, past the page cache
  sync
  local t0 t
  t0=$(date +%s%N)
  dd if="$SRC" of="$WORK/dd.bin" bs=4M oflag=direct status=none
  t=$(python3 -c "print(($(date +%s%N) - $t0) / 1e9)")
  rm -f "$WORK/dd.bin"
  times[$1]="${times[$1]:-} $t"
  printf '  %-9s %6.0f MB/s  (%.2f s)\n' "$2" "$(python3 -c "print($SIZE_MB / $t)")" "$t"
}
for r in $(seq 1 "$ROUNDS"); do
  echo "round $r"
  put ferrobin "http://127.0.0.1:$PF/upload?$Q" "$FERROBIN_PID"
  put f+sha256 "http://127.0.0.1:$PF/upload?$QS" "$FERROBIN_PID"
  put nginx "http://127.0.0.1:$PN/dav/big.bin" $(nginx_pids)
  put sink "http://127.0.0.1:$PS/" "${PIDS[-1]}"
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
for n in ferrobin f+sha256 nginx sink; do
  printf '%-9s mean %6.0f MB/s, server CPU %.2f s per GiB\n' "$n" \
    "$(python3 -c "print($SIZE_MB * $ROUNDS / ${total_time[$n]})")" \
    "$(python3 -c "print(${total_cpu[$n]} / $TICK / $ROUNDS / ($SIZE_MB / 1024))")"
done
python3 -c "f=$SIZE_MB*$ROUNDS/${total_time[ferrobin]}; h=$SIZE_MB*$ROUNDS/${total_time[f+sha256]}; print(f'with Sha256 / without {h/f:.2f}')"
python3 -c "f=$SIZE_MB*$ROUNDS/${total_time[ferrobin]}; n=$SIZE_MB*$ROUNDS/${total_time[nginx]}; s=$SIZE_MB*$ROUNDS/${total_time[sink]}; print(f'ferrobin/nginx {f/n:.2f}x, ferrobin/sink {f/s:.2f}, nginx/sink {n/s:.2f}')"
echo "ferrobin peak resident memory: $(awk '/VmHWM/ {printf "%.1f MiB", $2/1024}' /proc/$FERROBIN_PID/status)"
median_rate() { python3 -c "import statistics,sys; print($SIZE_MB / statistics.median(map(float, sys.argv[1:])))" ${times[$1]}; }
f=$(median_rate ferrobin) n=$(median_rate nginx) s=$(median_rate sink) d=$(median_rate dd)
b=$(median_rate dd_busy) h=$(median_rate f+sha256)
python3 -c "f,n,s,d,b,h=$f,$n,$s,$d,$b,$h; print(f'medians: ferrobin {f:.0f} MB/s (with Sha256 {h:.0f}, {h/f:.2f} of it), nginx {n:.0f}, sink {s:.0f}, dd direct {d:.0f} (with the CPUs busy {b:.0f}); ferrobin / min(sink, dd) {f/min(s,d):.2f}, ferrobin / nginx {f/n:.2f}x')"
