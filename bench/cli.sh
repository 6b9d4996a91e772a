#!/usr/bin/env bash
# A 1 GiB upload through `ferrobin-cli put --parallel 4` (with its digests, and without them
# through a benchmark seam) against one `curl -T` single upload of the same file to the same
# server, and the client's peak resident memory. Rounds alternate which goes first, and each
# starts after `sync`: otherwise one run pays for writing out the other's pages.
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
  local t
  t=$(curl -s -o /dev/null -w '%{time_total}' -T "$SRC" "http://127.0.0.1:$PF/upload?$Q")
  printf '  curl -T:               %6.0f MB/s (%.2f s)\n' "$(python3 -c "print($SIZE_MB / $t)")" "$t"
  curl_t+=" $t"
}
run_cli() {  # [label, env assignments for the client]
  sync
  local t
  t=$(env ${2:-} LABEL="${1:-with digests}" FERROBIN_URL=http://127.0.0.1:$PF FERROBIN_API_KEY=bench python3 - "$ROOT/$BUILD/ferrobin-cli" "$SRC" "$SIZE_MB" <<'PY'
import resource, subprocess, sys, time
cli, src, size_mb = sys.argv[1], sys.argv[2], float(sys.argv[3])
t0 = time.perf_counter()
subprocess.run([cli, "put", src, "cli.bin", "--parallel", "4", "--quiet"], check=True)
t = time.perf_counter() - t0
rss = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
import os
print(f"  ferrobin-cli put -p 4, {os.environ['LABEL']:>16}: {size_mb / t:6.0f} MB/s ({t:.2f} s), client peak RSS {rss:.1f} MiB", file=sys.stderr)
print(t)
PY
)
  if [ -n "${2:-}" ]; then plain_t+=" $t"; else cli_t+=" $t"; fi
}
for round in $(seq 1 "$ROUNDS"); do
  echo "round $round"
  if [ $((round % 2)) -eq 1 ]; then
    run_curl; run_cli; run_cli "without digests" FERROBIN_CLI_NO_DIGESTS=1
  else
    run_cli "without digests" FERROBIN_CLI_NO_DIGESTS=1; run_cli; run_curl
  fi
done
cmp -s "$SRC" "$WORK/f/uploads/cli.bin" && echo "stored file identical to the source"
c=$(median $cli_t) p=$(median $plain_t) u=$(median $curl_t)
python3 -c "print(f'medians: ferrobin-cli with digests {$c:.2f} s, without {$p:.2f} s, curl -T {$u:.2f} s')"
python3 -c "print(f'ferrobin-cli / curl throughput: with digests {$u/$c:.2f}x, without {$u/$p:.2f}x')"
