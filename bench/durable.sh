#!/usr/bin/env bash
# What upload/durable costs: 4 KiB single uploads with wrk (16 connections) and one 256 MiB
# `curl -T` PUT, to ferrobin without and with the option and to nginx's WebDAV PUT (which never
# syncs) on the same disk; then how many syncs one durable store makes, counted with strace.
source "$(dirname "$0")/lib.sh"
PF=19600 PD=19601 PN=19602
DUR=${DUR:-5}
SIZE_MB=${SIZE_MB:-256}
start_ferrobin $PF "  maxSize: $(((SIZE_MB + 1) << 20))"
OFF_PID=$FERROBIN_PID
WORK_OFF="$WORK/f"
mkdir -p "$WORK/d"
printf 'apikey: bench\nserver:\n  port: %s\nupload:\n  chunkTtl: -1\n  durable: true\n  dir: %s\n  maxSize: %s\n' \
  $PD "$WORK/d/uploads" $(((SIZE_MB + 1) << 20)) > "$WORK/d/config.yaml"
(cd "$WORK/d" && exec setsid "$BIN" > "$WORK/d/access.log" 2> "$WORK/d/process.log") &
ON_PID=$!
PIDS+=("$ON_PID")
wait_port $PD
start_nginx $PN "location /dav/ { dav_methods PUT; client_max_body_size 0; create_full_put_path on; }"
write_signed_puts "$WORK/ferrobin.txt"
seq 0 19999 | sed 's|^|/dav/small/k|; s|$|.bin|' > "$WORK/nginx.txt"
write_put_lua "$WORK/put.lua"
small() {  # name port list
  local out
  out=$(PATHS="$WORK/$3" wrk -t2 -c16 -d${DUR}s --latency -s "$WORK/put.lua" "http://127.0.0.1:$2")
  printf '  %-13s %8s req/s, p99 %s\n' "$1" "$(echo "$out" | awk '/Requests\/sec/ {print $2}')" \
    "$(echo "$out" | awk '$1=="99%" {print $2}')"
}
echo "4 KiB single uploads, 16 connections, ${DUR} s each"
small "durable off" $PF ferrobin.txt
small "durable on" $PD ferrobin.txt
small "nginx" $PN nginx.txt

SRC=$WORK/source
head -c $((SIZE_MB << 20)) /dev/urandom > "$SRC"
Q=$(sign '{"Key":"big.bin"}')
large() {  # name url
  local t
  t=$(curl -s -o /dev/null -w '%{time_total}' -T "$SRC" "$2")
  printf '  %-13s %6.0f MB/s  (%.2f s)\n' "$1" "$(python3 -c "print($SIZE_MB / $t)")" "$t"
}
echo "one $SIZE_MB MiB upload"
for r in 1 2; do
  large "durable off" "http://127.0.0.1:$PF/upload?$Q"
  large "durable on" "http://127.0.0.1:$PD/upload?$Q"
  large "nginx" "http://127.0.0.1:$PN/dav/big.bin"
done
cmp -s "$SRC" "$WORK/d/uploads/big.bin" && echo "durable store identical to the source"

if command -v strace > /dev/null; then
  echo "syncs made by the durable server (strace -f -c), per request:"
  count() {  # what url body
    strace -f -c -e trace=fsync,fdatasync -o "$WORK/strace.txt" -p "$ON_PID" 2> /dev/null &
    local tracer=$!
    sleep 0.5
    curl -s -o /dev/null -X "${4:-PUT}" --data-binary "$3" "$2"
    sleep 0.3
    kill -INT $tracer
    wait $tracer 2> /dev/null || true
    printf '  %-32s %s\n' "$1" "$(awk '$NF=="fsync"||$NF=="fdatasync" {printf "%s %s  ", $NF, $4}' "$WORK/strace.txt")"
  }
  count "new key in a new directory" "http://127.0.0.1:$PD/upload?$(sign '{"Key":"n/e/w.txt"}')" x
  count "the same key again" "http://127.0.0.1:$PD/upload?$(sign '{"Key":"n/e/w.txt"}')" y
  count "part 1 of a new upload" \
    "http://127.0.0.1:$PD/upload?$(sign '{"Key":"m.bin","UploadId":"u1","PartNumber":1}')" z
  count "completion" "http://127.0.0.1:$PD/upload/complete?$(sign '{"Key":"m.bin","UploadId":"u1"}')" "" POST
fi
