#!/usr/bin/env bash
# 16 parts of 64 MiB merged by POST /upload/complete against `cat part_* > out` on the same disk.
source "$(dirname "$0")/lib.sh"
PF=19300
PARTS=${PARTS:-16}
PART_MB=${PART_MB:-64}
ROUNDS=${ROUNDS:-3}
start_ferrobin $PF "  maxSize: $(( (PARTS * PART_MB + 1) << 20 ))"
mkdir -p "$WORK/src"
for i in $(seq 1 "$PARTS"); do head -c $((PART_MB << 20)) /dev/urandom > "$WORK/src/part_$i"; done
Q=$(sign '{"Key":"merged.bin","UploadId":"m"}')
ft=0; ct=0
for r in $(seq 1 "$ROUNDS"); do
  mkdir -p "$WORK/f/uploads/.chunks/m" "$WORK/cat"
  cp "$WORK"/src/part_* "$WORK/f/uploads/.chunks/m/"
  cp "$WORK"/src/part_* "$WORK/cat/"
  # Both start from a clean page cache state (no dirty pages left by the other), in turns.
  run_cat() {
    sync
    local t0 t1
    t0=$(date +%s%N)
    (cd "$WORK/cat" && cat $(ls part_* | sort -t_ -k2 -n) > "$WORK/cat-out")
    t1=$(date +%s%N)
    c=$(python3 -c "print(($t1 - $t0) / 1e9)")
  }
  run_ferrobin() {
    sync
    f=$(curl -s -o /dev/null -w '%{time_total}' -X POST "http://127.0.0.1:$PF/upload/complete?$Q")
  }
  if [ $((r % 2)) -eq 1 ]; then run_cat; run_ferrobin; else run_ferrobin; run_cat; fi
  printf 'round %d: ferrobin %.3f s, cat %.3f s\n' "$r" "$f" "$c"
  ft=$(python3 -c "print($ft + $f)"); ct=$(python3 -c "print($ct + $c)")
  rm -rf "$WORK/cat" "$WORK/cat-out"
  [ "$r" -lt "$ROUNDS" ] && rm -f "$WORK/f/uploads/merged.bin"  # both write a new file each round
done
cmp -s "$WORK/f/uploads/merged.bin" <(cd "$WORK/src" && cat $(ls part_* | sort -t_ -k2 -n)) && echo "merged file identical"
python3 -c "print(f'ferrobin / cat time: {$ft/$ct:.2f}x (mean {$ft/$ROUNDS:.3f} s vs {$ct/$ROUNDS:.3f} s)')"
