#!/usr/bin/env bash
# A folder of 200 files of 64 KiB (FILES, SIZE_KB): `rclone copy` to the S3 front against
# `ferrobin-cli put` of the same files one by one to the native routes, then a second
# `rclone copy`, which finds everything there by the listing and sends nothing. Rounds alternate
# which goes first, each into a fresh prefix.
source "$(dirname "$0")/lib.sh"
PF=19785
PS3=19786
FILES=${FILES:-200}
SIZE_KB=${SIZE_KB:-64}
ROUNDS=${ROUNDS:-3}
RCLONE=/usr/bin/rclone
[ -x "$RCLONE" ] || { echo "skipped: rclone is not installed"; exit 0; }
start_ferrobin_s3 $PF $PS3 1048576
SRC=$WORK/folder
mkdir -p "$SRC"
for i in $(seq 1 "$FILES"); do head -c $((SIZE_KB << 10)) /dev/urandom > "$SRC/f$i.bin"; done
unset AWS_CA_BUNDLE  # plain HTTP on loopback; rclone refuses a bundle it cannot load
export RCLONE_CONFIG=/dev/null RCLONE_CONFIG_FB_TYPE=s3 RCLONE_CONFIG_FB_PROVIDER=Other \
  RCLONE_CONFIG_FB_ACCESS_KEY_ID=AKIDBENCH RCLONE_CONFIG_FB_SECRET_ACCESS_KEY=$S3_SECRET \
  RCLONE_CONFIG_FB_ENDPOINT=http://127.0.0.1:$PS3 RCLONE_CONFIG_FB_REGION=us-east-1 \
  RCLONE_CONFIG_FB_FORCE_PATH_STYLE=true FERROBIN_URL=http://127.0.0.1:$PF FERROBIN_API_KEY=bench
seconds() {  # COMMAND... -> its wall time
  local t0 t1
  t0=$(date +%s.%N)
  "$@" > /dev/null 2>&1 || echo "FAILED: $*" >&2
  t1=$(date +%s.%N)
  python3 -c "print($t1 - $t0)"
}
cli_all() {  # PREFIX: every file through ferrobin-cli put, one process each
  for f in "$SRC"/*.bin; do "$ROOT/$BUILD/ferrobin-cli" put "$f" "$1/$(basename "$f")" --quiet; done
}
for round in $(seq 1 "$ROUNDS"); do
  sync
  if [ $((round % 2)) -eq 1 ]; then
    r=$(seconds "$RCLONE" copy "$SRC" "fb:uploads/rclone$round")
    c=$(seconds cli_all "cli$round")
  else
    c=$(seconds cli_all "cli$round")
    r=$(seconds "$RCLONE" copy "$SRC" "fb:uploads/rclone$round")
  fi
  again=$(seconds "$RCLONE" copy "$SRC" "fb:uploads/rclone$round")
  sent=$("$RCLONE" copy -v "$SRC" "fb:uploads/rclone$round" 2>&1 | grep -c ": Copied" || true)
  python3 -c "print(f'round $round: rclone copy {$r:.2f} s, ferrobin-cli put one by one {$c:.2f} s, second rclone copy {$again:.2f} s (it copied $sent)')"
  rc_t+=" $r" cli_t+=" $c" again_t+=" $again"
done
diff -r "$SRC" "$WORK/f/uploads/rclone1" > /dev/null && echo "stored files identical to the sources"
r=$(median $rc_t) c=$(median $cli_t) a=$(median $again_t)
python3 -c "print(f'medians: rclone copy {$r:.2f} s, ferrobin-cli put one by one {$c:.2f} s (rclone / cli {$r/$c:.2f}x), second rclone copy {$a:.2f} s')"
