#!/usr/bin/env bash
# A 1 GiB upload through `ferrobin-cli put --parallel 4` (with its digests, and without them
# through a benchmark seam) against one `curl -T` single upload of the same file to the same
# server, and the client's peak resident memory. Rounds alternate which goes first, and each
# starts after `sync`: otherwise one run pays for writing out the other's pages. Each run prints
# the CPU time of its client and of the server, and the end the least time that hashing alone
# takes on this machine's cores: with digests every byte is hashed four times (the client's part
# and whole-file digests, the server's part check and merge digest).
source "$(dirname "$0")/lib.sh"
PF=19700
SIZE_MB=${SIZE_MB:-1024}
ROUNDS=${ROUNDS:-4}
SRC=/dev/shm/ferrobin-bench-cli
head -c $((SIZE_MB << 20)) /dev/urandom > "$SRC"
trap 'rm -f "$SRC" /dev/shm/.ferrobin-bench-cli.*.ferrobin-journal; cleanup' EXIT
start_ferrobin $PF "  maxSize: $(((SIZE_MB + 1) << 20))"
Q=$(sign '{"Key":"curl.bin"}')
# timed LABEL COMMAND...: runs the client, prints its line on stderr and its time on stdout.
timed() {
  local label=$1 before after t
  shift
  before=$(cpu_ticks "$FERROBIN_PID")
  t=$(LABEL="$label" SIZE_MB=$SIZE_MB python3 - "$@" <<'PY'
import os, resource, subprocess, sys, time
t0 = time.perf_counter()
subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL)
t = time.perf_counter() - t0
u = resource.getrusage(resource.RUSAGE_CHILDREN)
print(f"  {os.environ['LABEL']:>38}: {float(os.environ['SIZE_MB']) / t:6.0f} MB/s ({t:.2f} s), "
      f"client CPU {u.ru_utime + u.ru_stime:.2f} s, client peak RSS {u.ru_maxrss / 1024:.1f} MiB",
      end="", file=sys.stderr)
print(t)
PY
)
  after=$(cpu_ticks "$FERROBIN_PID")
  python3 -c "print(f', server CPU {($after - $before) / $TICK:.2f} s')" >&2
  echo "$t"
}
run_curl() {
  sync
  curl_t+=" $(timed "curl -T" curl -s -f -o /dev/null -T "$SRC" "http://127.0.0.1:$PF/upload?$Q")"
}
run_cli() {  # [without]
  sync
  local cli=("$ROOT/$BUILD/ferrobin-cli" put "$SRC" cli.bin --parallel 4 --quiet)
  export FERROBIN_URL=http://127.0.0.1:$PF FERROBIN_API_KEY=bench
  if [ -n "${1:-}" ]; then
    plain_t+=" $(timed "ferrobin-cli put -p 4, without checksums" "${cli[@]}" --checksum none)"
  else
    cli_t+=" $(timed "ferrobin-cli put -p 4, with digests" "${cli[@]}")"
  fi
}
for round in $(seq 1 "$ROUNDS"); do
  echo "round $round"
  if [ $((round % 2)) -eq 1 ]; then
    run_curl; run_cli; run_cli without
  else
    run_cli without; run_cli; run_curl
  fi
done 2>&1
cmp -s "$SRC" "$WORK/f/uploads/cli.bin" && echo "stored file identical to the source"
c=$(median $cli_t) p=$(median $plain_t) u=$(median $curl_t)
python3 -c "print(f'medians: ferrobin-cli with digests {$c:.2f} s, without {$p:.2f} s, curl -T {$u:.2f} s')"
python3 -c "print(f'ferrobin-cli / curl throughput: with digests {$u/$c:.2f}x, without {$u/$p:.2f}x')"
# OpenSSL's SHA-256 on one core, in kB/s, the same code the client and the server hash with.
sha=$(openssl speed -evp sha256 -bytes 1048576 -seconds 2 2>/dev/null | awk '$1 == "sha256" {print $2}')
python3 -c "
rate = float('${sha%k}') * 1000
floor = 4 * $SIZE_MB * 2**20 / rate / $(nproc)
print(f'SHA-256 {rate / 1e6:.0f} MB/s per core: four passes over {$SIZE_MB} MiB take at least {floor:.2f} s on $(nproc) cores (curl -T {$u:.2f} s)')"
