#!/usr/bin/env bash
# Parallel parts where one stream is held back by its round trip and window: a 256 MiB file
# through bench/relay.py (25 ms each way, 512 KiB in flight per connection: about 20 MiB/s for
# one stream) by one `curl -T` single upload and by `ferrobin-cli put --parallel 1, 4 and 8`
# (default part size and checksums). Medians of interleaved rounds; the ratios are throughput
# against `curl -T`.
source "$(dirname "$0")/lib.sh"
PF=19750
PR=19751
SIZE_MB=${SIZE_MB:-256}
ROUNDS=${ROUNDS:-3}
SRC=/dev/shm/ferrobin-bench-wan
head -c $((SIZE_MB << 20)) /dev/urandom > "$SRC"
trap 'rm -f "$SRC" /dev/shm/.ferrobin-bench-wan.*.ferrobin-journal; cleanup' EXIT
start_ferrobin $PF "  maxSize: $(((SIZE_MB + 1) << 20))"
python3 "$ROOT/bench/relay.py" $PR $PF "${DELAY_MS:-25}" "${WINDOW_KIB:-512}" &
PIDS+=($!)
wait_port $PR
export FERROBIN_URL=http://127.0.0.1:$PR FERROBIN_API_KEY=bench
timed() {  # COMMAND... -> seconds
  local t0 t1
  t0=$(date +%s.%N)
  "$@" > /dev/null
  t1=$(date +%s.%N)
  python3 -c "print($t1 - $t0)"
}
declare -A T
run() {  # NAME COMMAND...
  local name=$1 t
  shift
  t=$(timed "$@")
  T[$name]+=" $t"
  python3 -c "print(f'  {\"$name\":>12}: {$SIZE_MB / $t:6.1f} MiB/s ({$t:.2f} s)')"
}
cli=("$ROOT/$BUILD/ferrobin-cli" put "$SRC" wan.bin --quiet)
Q=$(sign '{"Key":"curl.bin"}')
for round in $(seq 1 "$ROUNDS"); do
  echo "round $round"
  order=(curl p1 p4 p8)
  [ $((round % 2)) -eq 0 ] && order=(p8 p4 p1 curl)
  for what in "${order[@]}"; do
    case $what in
      curl) run curl curl -s -f -o /dev/null -T "$SRC" "http://127.0.0.1:$PR/upload?$Q" ;;
      p*) run "$what" "${cli[@]}" --parallel "${what#p}" ;;
    esac
  done
done
cmp -s "$SRC" "$WORK/f/uploads/wan.bin" && echo "stored file identical to the source"
u=$(median ${T[curl]})
for p in p1 p4 p8; do
  m=$(median ${T[$p]})
  python3 -c "print(f'ferrobin-cli put --parallel ${p#p}: {$SIZE_MB / $m:.1f} MiB/s, {$u / $m:.2f}x one curl -T ({$SIZE_MB / $u:.1f} MiB/s)')"
done
