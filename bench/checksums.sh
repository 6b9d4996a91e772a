#!/usr/bin/env bash
# What checking a CRC-32C costs the server. A single 1 GiB `curl -T` with `Crc32c` against the
# same without (medians of interleaved rounds, each after `sync`, and the server's CPU time per
# run); then the completion of 16 parts of 64 MiB sent in order with the whole file's `Crc32c`
# (composed from the parts' kept CRCs: nothing is read again), against the same completion with
# the whole file's `Sha256` (which hashes what the assembly had not hashed as it grew: all of it,
# since the parts came without digests).
source "$(dirname "$0")/lib.sh"
PF=19720
SIZE_MB=${SIZE_MB:-1024}
ROUNDS=${ROUNDS:-5}
PARTS=16
PART_MB=64
SRC=/dev/shm/ferrobin-bench-checksums
head -c $((SIZE_MB << 20)) /dev/urandom > "$SRC"
trap 'rm -f "$SRC"; cleanup' EXIT
start_ferrobin $PF "  maxSize: $(((SIZE_MB + 1) << 20))"
# The file's CRC-32C as the client takes it (and the server checks it).
CRC=$(FERROBIN_URL=http://127.0.0.1:$PF FERROBIN_API_KEY=bench "$ROOT/$BUILD/ferrobin-cli" put "$SRC" \
  first.bin --part-size 2G --json | python3 -c 'import json, sys; print(json.load(sys.stdin)["crc32c"])')
echo "CRC-32C of the file: $CRC"
put() {  # OPTIONS -> "seconds cpu_seconds"
  sync
  local before after t
  before=$(cpu_ticks "$FERROBIN_PID")
  t=$(curl -s -o "$WORK/answer" -w '%{time_total}' -T "$SRC" "http://127.0.0.1:$PF/upload?$(sign "$1")")
  after=$(cpu_ticks "$FERROBIN_PID")
  grep -q '"code":200' "$WORK/answer" || { echo "refused: $(cat "$WORK/answer")" >&2; exit 1; }
  echo "$t $(python3 -c "print(($after - $before) / $TICK)")"
}
declare -a T0 T1 C0 C1
for r in $(seq 1 "$ROUNDS"); do
  if [ $((r % 2)) -eq 1 ]; then
    read -r t0 c0 <<< "$(put '{"Key":"plain.bin"}')"; read -r t1 c1 <<< "$(put "{\"Key\":\"crc.bin\",\"Crc32c\":\"$CRC\"}")"
  else
    read -r t1 c1 <<< "$(put "{\"Key\":\"crc.bin\",\"Crc32c\":\"$CRC\"}")"; read -r t0 c0 <<< "$(put '{"Key":"plain.bin"}')"
  fi
  T0+=("$t0"); T1+=("$t1"); C0+=("$c0"); C1+=("$c1")
  printf 'round %d: without %.2f s (server CPU %.2f s), with Crc32c %.2f s (server CPU %.2f s)\n' \
    "$r" "$t0" "$c0" "$t1" "$c1"
done
t0=$(median "${T0[@]}") t1=$(median "${T1[@]}") c0=$(median "${C0[@]}") c1=$(median "${C1[@]}")
python3 -c "
gib = $SIZE_MB / 1024
print(f'single {$SIZE_MB} MiB, medians: with Crc32c {$t0 / $t1:.3f}x the throughput without; '
      f'server CPU {($c1 - $c0) / gib:+.2f} s per GiB')"

# Completion of 16 x 64 MiB sent in order.
split -b $((PART_MB << 20)) -d -a 2 "$SRC" "$WORK/part."
complete_with() {  # MEMBER VALUE -> seconds of the completion alone
  local id=c$RANDOM
  for i in $(seq 1 "$PARTS"); do
    curl -s -o /dev/null -T "$WORK/part.$(printf %02d $((i - 1)))" \
      "http://127.0.0.1:$PF/upload?$(sign "{\"Key\":\"m.bin\",\"UploadId\":\"$id\",\"PartNumber\":$i}")"
  done
  sleep 1  # the assembly catches up with the last part
  sync
  curl -s -o "$WORK/answer" -w '%{time_total}' -X POST \
    "http://127.0.0.1:$PF/upload/complete?$(sign "{\"Key\":\"m.bin\",\"UploadId\":\"$id\",\"$1\":\"$2\"}")"
  grep -q '"code":200' "$WORK/answer" || { echo "merge refused: $(cat "$WORK/answer")" >&2; exit 1; }
}
SHA=$(sha256sum < "$SRC" | cut -c1-64)
declare -a M1 M2
for r in 1 2 3; do
  M1+=("$(complete_with Crc32c "$CRC")"); M2+=("$(complete_with Sha256 "$SHA")")
  printf 'round %d: completion with Crc32c %.3f s, with Sha256 %.3f s\n' "$r" "${M1[-1]}" "${M2[-1]}"
done
python3 -c "print(f'completion of $PARTS x $PART_MB MiB in order, medians: with Crc32c {$(median "${M1[@]}") * 1000:.0f} ms, with Sha256 {$(median "${M2[@]}") * 1000:.0f} ms')"
