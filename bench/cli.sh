#!/usr/bin/env bash
# A 1 GiB upload through `ferrobin-cli put --parallel 4` with its default checksums (a CRC-32C
# on every part, the whole file's composed from them), with `--checksum none`, and with
# `--checksum sha256`, against one `curl -T` single upload of the same file to the same server,
# and the client's peak resident memory. Rounds alternate which goes first, and each starts after
# `sync`: otherwise one run pays for writing out the other's pages. Each run prints the CPU time
# of its client and of the server.
source "$(dirname "$0")/lib.sh"
PF=19700
SIZE_MB=${SIZE_MB:-1024}
ROUNDS=${ROUNDS:-4}
SRC=/dev/shm/ferrobin-bench-cli
head -c $((SIZE_MB << 20)) /dev/urandom > "$SRC"
trap 'rm -f "$SRC" /dev/shm/.ferrobin-bench-cli.*.ferrobin-journal; cleanup' EXIT
start_ferrobin $PF "  maxSize: $(((SIZE_MB + 1) << 20))"
Q=$(sign '{"Key":"curl.bin"}')
run_curl() {
  sync
  curl_t+=" $(timed_client "curl -T" curl -s -f -o /dev/null -T "$SRC" "http://127.0.0.1:$PF/upload?$Q")"
}
run_cli() {  # default | none | sha256
  sync
  local cli=("$ROOT/$BUILD/ferrobin-cli" put "$SRC" cli.bin --parallel 4 --quiet)
  export FERROBIN_URL=http://127.0.0.1:$PF FERROBIN_API_KEY=bench
  case $1 in
    none) plain_t+=" $(timed_client "ferrobin-cli put -p 4 --checksum none" "${cli[@]}" --checksum none)" ;;
    sha256) sha_t+=" $(timed_client "ferrobin-cli put -p 4 --checksum sha256" "${cli[@]}" --checksum sha256)" ;;
    *) cli_t+=" $(timed_client "ferrobin-cli put -p 4 (crc32c)" "${cli[@]}")" ;;
  esac
}
for round in $(seq 1 "$ROUNDS"); do
  echo "round $round"
  if [ $((round % 2)) -eq 1 ]; then
    run_curl; run_cli default; run_cli none; run_cli sha256
  else
    run_cli sha256; run_cli none; run_cli default; run_curl
  fi
done 2>&1
cmp -s "$SRC" "$WORK/f/uploads/cli.bin" && echo "stored file identical to the source"
c=$(median $cli_t) p=$(median $plain_t) h=$(median $sha_t) u=$(median $curl_t)
python3 -c "print(f'medians: ferrobin-cli default (crc32c) {$c:.2f} s, --checksum none {$p:.2f} s, --checksum sha256 {$h:.2f} s, curl -T {$u:.2f} s')"
python3 -c "print(f'throughput: default / --checksum none {$p/$c:.2f}x, default / curl -T {$u/$c:.2f}x, sha256 / curl -T {$u/$h:.2f}x')"
