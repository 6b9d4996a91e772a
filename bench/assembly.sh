#!/usr/bin/env bash
# POST /upload/complete of 16 parts of 64 MiB (1 GiB): parts sent over HTTP in order (joined in
# the background as they arrive), sent in reverse order (nothing can be joined before part 1, the
# last to come), sent in reverse order saying the whole file's size (each part written into its
# place as it is stored), and placed straight into the chunk directory (no assembly at all: the
# full merge).
# The completion's time is measured on its own; medians of interleaved rounds.
source "$(dirname "$0")/lib.sh"
PF=19310
PARTS=${PARTS:-16}
PART_MB=${PART_MB:-64}
# Five rounds: a completion's time swings up to threefold with the disk from one minute to the
# next; a median of three once put the reverse order behind the full merge, and five rounds
# minutes later put it ahead in every round.
ROUNDS=${ROUNDS:-5}
start_ferrobin $PF "  maxSize: $(( (PARTS * PART_MB + 1) << 20 ))"
mkdir -p "$WORK/src"
for i in $(seq 1 "$PARTS"); do head -c $((PART_MB << 20)) /dev/urandom > "$WORK/src/part_$i"; done
WHOLE=$(cd "$WORK/src" && cat $(seq -f 'part_%g' 1 "$PARTS") | sha256sum | cut -c1-64)
Q=$(sign '{"Key":"merged.bin","UploadId":"m"}')
send_parts() {  # part numbers in the order to send; $SIZED: with the whole file's Size
  local size=""
  [ -n "${SIZED:-}" ] && size=",\"Size\":$((PARTS * PART_MB << 20))"
  for i in "$@"; do
    curl -s -o /dev/null -T "$WORK/src/part_$i" \
      "http://127.0.0.1:$PF/upload?$(sign "{\"Key\":\"merged.bin\",\"UploadId\":\"m\",\"PartNumber\":$i$size}")"
  done
}
complete() {  # -> seconds of the completion alone
  sync
  local t
  t=$(curl -s -o "$WORK/answer" -w '%{time_total}' -X POST "http://127.0.0.1:$PF/upload/complete?$Q")
  grep -q '"code":200' "$WORK/answer" || { echo "merge refused: $(cat "$WORK/answer")" >&2; exit 1; }
  [ "$(sha256sum < "$WORK/f/uploads/merged.bin" | cut -c1-64)" = "$WHOLE" ] ||
    { echo "merged file differs" >&2; exit 1; }
  echo "$t"
}
in_order() { send_parts $(seq 1 "$PARTS"); complete; }
reverse() { send_parts $(seq "$PARTS" -1 1); complete; }
placed() { SIZED=1 send_parts $(seq "$PARTS" -1 1); complete; }
staged() {
  mkdir -p "$WORK/f/uploads/.chunks/m"
  cp "$WORK"/src/part_* "$WORK/f/uploads/.chunks/m/"
  complete
}
declare -a A B C D
for r in $(seq 1 "$ROUNDS"); do
  if [ $((r % 2)) -eq 1 ]; then a=$(in_order); b=$(reverse); d=$(placed); c=$(staged)
  else c=$(staged); d=$(placed); b=$(reverse); a=$(in_order); fi
  A+=("$a"); B+=("$b"); C+=("$c"); D+=("$d")
  printf 'round %d: in order %.3f s, reverse %.3f s, reverse with Size %.3f s, full merge %.3f s\n' \
    "$r" "$a" "$b" "$d" "$c"
done
ms() { python3 -c "print(round($(median "$@") * 1000))"; }
printf 'completion of %d MiB, medians: parts in order %s ms, in reverse %s ms, in reverse with Size %s ms, full merge %s ms\n' \
  $((PARTS * PART_MB)) "$(ms "${A[@]}")" "$(ms "${B[@]}")" "$(ms "${D[@]}")" "$(ms "${C[@]}")"
