# Shared helpers of the benchmark scripts. Everything runs on loopback and stops by itself.
set -euo pipefail
BUILD=${BUILD:-build}
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BIN=${BIN_OVERRIDE:-"$ROOT/$BUILD/ferrobin"}
WORK=$(mktemp -d "${BENCH_DIR:-$ROOT/$BUILD}/bench.XXXXXX")
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$WORK/nginx.pid" ] && kill "$(cat "$WORK/nginx.pid")" 2>/dev/null || true
  sleep 0.2
  rm -rf "$WORK"
}
trap cleanup EXIT
ulimit -n 65536 2>/dev/null || true

wait_port() {
  for _ in $(seq 1 500); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.01
  done
  echo "port $1 never opened" >&2
  return 1
}

# start_ferrobin PORT [UPLOAD_EXTRA [NAME [SERVER_EXTRA]]]: starts the binary in $WORK/NAME
# (default f), request log to a file. In a session of its own, as nginx's daemon is: with the
# kernel's automatic task groups, a server sharing the load generator's session would share its
# CPU share too.
start_ferrobin() {
  local d="$WORK/${3:-f}"
  mkdir -p "$d"
  printf 'apikey: bench\nserver:\n  port: %s\n%s\nupload:\n  chunkTtl: -1\n  dir: %s\n%s\n' \
    "$1" "${4:-}" "$d/uploads" "${2:-}" > "$d/config.yaml"
  (cd "$d" && exec setsid "$BIN" > "${ACCESS_LOG:-$d/access.log}" 2> "$d/process.log") &
  FERROBIN_PID=$!
  PIDS+=("$FERROBIN_PID")
  wait_port "$1"
}

# start_ferrobin_s3 PORT S3_PORT MAX_SIZE: start_ferrobin with its S3 front on S3_PORT, one
# credential: AKIDBENCH and $S3_SECRET.
S3_SECRET=bench-s3-secret-0123456789
start_ferrobin_s3() {
  start_ferrobin "$1" "  maxSize: $3
s3:
  port: $2
  address: 127.0.0.1
  credentials:
    - {accessKeyId: AKIDBENCH, secretAccessKey: $S3_SECRET}"
  wait_port "$2"
}

# start_nginx PORT SERVER_BLOCK_BODY: 2 workers, access log on.
start_nginx() {
  mkdir -p "$WORK/n/tmp" "$WORK/n/root"
  cat > "$WORK/n/nginx.conf" <<CONF
user root;
worker_processes 2;
pid $WORK/nginx.pid;
error_log $WORK/n/error.log;
events { worker_connections 16384; }
http {
  access_log $WORK/n/access.log;
  client_body_temp_path $WORK/n/tmp;
  server {
    listen 127.0.0.1:$1;
    root $WORK/n/root;
    $2
  }
}
CONF
  nginx -c "$WORK/n/nginx.conf" -g 'daemon on;'
  wait_port "$1"
}

nginx_pids() { pgrep -f "nginx: (master|worker) process" | tr '\n' ' '; }

# timed_client LABEL COMMAND...: runs a client against the ferrobin at $FERROBIN_PID; prints on
# stderr its throughput for $SIZE_MB MiB, its CPU time and peak memory and the server's CPU time
# and peak memory so far, and on stdout its time in seconds.
timed_client() {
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
  python3 -c "print(f', server CPU {($after - $before) / $TICK:.2f} s', end='')" >&2
  awk '/VmHWM/ {printf ", server peak RSS so far %.0f MiB\n", $2 / 1024}' "/proc/$FERROBIN_PID/status" >&2
  echo "$t"
}

# Total user+system CPU ticks of the given pids.
cpu_ticks() {
  local t=0
  for p in "$@"; do
    [ -r "/proc/$p/stat" ] || continue
    local s
    s=$(sed 's/^.*) //' "/proc/$p/stat")
    t=$((t + $(echo "$s" | awk '{print $12 + $13}')))
  done
  echo "$t"
}
TICK=$(getconf CLK_TCK)

# sign OPTIONS -> query string
sign() {
  local sig enc
  sig=$(printf '%s' "$1" | openssl dgst -sha256 -hmac bench | awk '{print $2}')
  enc=$(python3 -c 'import sys,urllib.parse;print(urllib.parse.quote(sys.argv[1],safe=""))' "$1")
  echo "signature=$sig&options=$enc"
}

# write_signed_puts FILE [API_KEY]: 20,000 signed single-upload paths (/upload?signature=...&options=...)
# of keys small/k<N>.bin, one a line, for write_put_lua's script.
write_signed_puts() {
  python3 - "$1" "${2:-bench}" <<'PY'
import hmac, hashlib, sys, urllib.parse
def signed(key):
    o = '{"Key":"%s"}' % key
    s = hmac.new(sys.argv[2].encode(), o.encode(), hashlib.sha256).hexdigest()
    return "/upload?signature=%s&options=%s" % (s, urllib.parse.quote(o, safe=""))
with open(sys.argv[1], "w") as f:
    f.write("\n".join(signed("small/k%d.bin" % i) for i in range(20000)))
PY
}

# write_put_lua FILE: a wrk script that PUTs 4 KiB bodies to the paths listed in $PATHS, in turn.
write_put_lua() {
  cat > "$1" <<'LUA'
local paths = {}
for line in io.lines(os.getenv("PATHS")) do paths[#paths + 1] = line end
local body = string.rep("x", 4096)
local i = 0
request = function()
  i = i + 1
  return wrk.format("PUT", paths[(i % #paths) + 1], nil, body)
end
LUA
}

# median VALUE...: the median of the numbers given (wrk's "12.3ms" and "1.2s" read as ms).
median() {
  python3 - "$@" <<'PY'
import re, statistics, sys
def value(t):
    m = re.fullmatch(r"([\d.]+)(us|ms|s)?", t)
    return float(m.group(1)) * {"us": 0.001, "ms": 1, "s": 1000, None: 1}[m.group(2)]
print(f"{statistics.median(value(t) for t in sys.argv[1:]):g}")
PY
}
