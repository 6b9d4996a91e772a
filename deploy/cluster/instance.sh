#!/usr/bin/env bash
# instance.sh start|stop|kill N: starts instance N (1 to 3) of the cluster, stops it gently
# (SIGTERM, waiting for its end) or kills it at once (SIGKILL). Its configuration, logs and pid
# are in $STATE/iN.
set -euo pipefail
source "$(dirname "$0")/env.sh"
n=$2
d="$STATE/i$n"
port=${INSTANCE_PORTS[$((n - 1))]}
s3_port=${INSTANCE_S3_PORTS[$((n - 1))]}
case $1 in
  start)
    mkdir -p "$d"
    cat > "$d/config.yaml" <<YAML
apikey: "$API_KEY"
server:
  port: $port
  address: 127.0.0.1
  shutdownGrace: 5
upload:
  maxSize: 10737418240
  dir: "$UPLOADS"
  chunkTtl: ${CHUNK_TTL:-86400}
s3:
  port: $s3_port
  address: 127.0.0.1
  credentials:
    - accessKeyId: $S3_ACCESS_KEY
      secretAccessKey: "$S3_SECRET"
YAML
    (cd "$d" && exec setsid "$BIN" >> "$d/requests.log" 2>> "$d/process.log") &
    echo $! > "$d/pid"
    for _ in $(seq 1 300); do
      (exec 3<> "/dev/tcp/127.0.0.1/$port") 2> /dev/null && exit 0
      sleep 0.02
    done
    echo "instance $n never listened on $port" >&2
    exit 1
    ;;
  stop | kill)
    pid=$(cat "$d/pid")
    kill "-$([ "$1" = stop ] && echo TERM || echo KILL)" "$pid" 2> /dev/null || true
    while kill -0 "$pid" 2> /dev/null; do sleep 0.05; done
    ;;
esac
