#!/usr/bin/env bash
# 16 parts of 64 MiB merged by POST /upload/complete, without and with the whole file's Sha256
# (which the merge checks while it copies), against `cat part_* > out` on the same disk.
source "$(dirname "$0")/lib.sh"
PF=19300
PARTS=${PARTS:-16}
PART_MB=${PART_MB:-64}
ROUNDS=${ROUNDS:-3}
start_ferrobin $PF "  maxSize: $(( (PARTS * PART_MB + 1) << 20 ))"
mkdir -p "$WORK/src"
for i in $(seq 1 "$PARTS"); do head -c $((PART_MB << 20)) /dev/urandom > "$WORK/src/part_$i"; done
Q=$(sign '{"Key":"merged.bin","UploadId":"m"}')
SUM=$(cd "$WORK/src" && cat $(ls part_* | sort -t_ -k2 -n) | sha256sum | cut -c1-64)
QS=$(sign "{\"Key\":\"merged.bin\",\"UploadId\":\"m\",\"Sha256\":\"$SUM\"}")
F=(); C=(); S=()
for r in $(seq 1 "$ROUNDS"); do
  mkdir -p "$WORK/cat"
  cp "$WORK"/src/part_* "$WORK/cat/"
  stage_parts() {
    rm -f "$WORK/f/uploads/merged.bin"
    mkdir -p "$WORK/f/uploads/.chunks/m"
    cp "$WORK"/src/part_* "$WORK/f/uploads/.chunks/m/"
  }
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
    stage_parts
    sync
    f=$(curl -s -o "$WORK/answer" -w '%{time_total}' -X POST "http://127.0.0.1:$PF/upload/complete?$Q")
    grep -q '"code":200' "$WORK/answer" || { echo "merge refused: $(cat "$WORK/answer")"; exit 1; }
  }
  run_sha256() {
    stage_parts
    sync
    s=$(curl -s -o "$WORK/answer" -w '%{time_total}' -X POST "http://127.0.0.1:$PF/upload/complete?$QS")
    grep -q '"code":200' "$WORK/answer" || { echo "merge with Sha256 refused: $(cat "$WORK/answer")"; exit 1; }
  }
  if [ $((r % 2)) -eq 1 ]; then run_cat; run_ferrobin; run_sha256; else run_sha256; run_ferrobin; run_cat; fi
  printf 'round %d: ferrobin %.3f s, with Sha256 %.3f s, cat %.3f s\n' "$r" "$f" "$s" "$c"
  F+=("$f"); C+=("$c"); S+=("$s")
  rm -rf "$WORK/cat" "$WORK/cat-out"
done
cmp -s "$WORK/f/uploads/merged.bin" <(cd "$WORK/src" && cat $(ls part_* | sort -t_ -k2 -n)) && echo "merged file identical"
mf=$(median "${F[@]}"); mc=$(median "${C[@]}"); ms=$(median "${S[@]}")
python3 -c "print(f'medians: ferrobin {$mf:.3f} s, with Sha256 {$ms:.3f} s, cat {$mc:.3f} s; ferrobin / cat time {$mf/$mc:.2f}x, with Sha256 / without {$ms/$mf:.2f}x')"
