#!/usr/bin/env bash
# A 1 GiB upload through `ferrobin-cli put --parallel 4` against one `curl -T` single upload of
# the same file to the same server, and the client's peak resident memory.
source "$(dirname "$0")/lib.sh"
PF=19700
SIZE_MB=${SIZE_MB:-1024}
SRC=/dev/shm/ferrobin-bench-cli
head -c $((SIZE_MB << 20)) /dev/urandom > "$SRC"
trap 'rm -f "$SRC" /dev/shm/.ferrobin-bench-cli.ferrobin-journal; cleanup' EXIT
start_ferrobin $PF "  maxSize: $(((SIZE_MB + 1) << 20))"
Q=$(sign '{"Key":"curl.bin"}')
for round in 1 2; do
  t=$(curl -s -o /dev/null -w '%{time_total}' -T "$SRC" "http://127.0.0.1:$PF/upload?$Q")
  printf 'curl -T:               %6.0f MB/s (%.2f s)\n' "$(python3 -c "print($SIZE_MB / $t)")" "$t"
  FERROBIN_URL=http://127.0.0.1:$PF FERROBIN_API_KEY=bench python3 - "$ROOT/$BUILD/ferrobin-cli" "$SRC" "$SIZE_MB" <<'PY'
import resource, subprocess, sys, time
cli, src, size_mb = sys.argv[1], sys.argv[2], float(sys.argv[3])
t0 = time.perf_counter()
subprocess.run([cli, "put", src, "cli.bin", "--parallel", "4", "--quiet"], check=True)
t = time.perf_counter() - t0
rss = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
print(f"ferrobin-cli put -p 4: {size_mb / t:6.0f} MB/s ({t:.2f} s), client peak RSS {rss:.1f} MiB")
PY
done
cmp -s "$SRC" "$WORK/f/uploads/cli.bin" && echo "stored file identical to the source"
