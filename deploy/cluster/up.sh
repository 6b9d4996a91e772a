#!/usr/bin/env bash
# Starts a ferrobin cluster on this machine: a single-node GlusterFS volume on a brick directory,
# mounted through FUSE; three ferrobin instances on loopback ports with the volume as upload
# directory; HAProxy in front, round-robin per request, health-checked on /health. Everything
# listens on 127.0.0.1 only. down.sh stops all of it. Needs root (glusterd, the FUSE mount).
set -euo pipefail
source "$(dirname "$0")/env.sh"
missing=()
for p in glusterfs-server glusterfs-client haproxy; do
  dpkg-query -W -f='${Status}' "$p" 2> /dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" > /dev/null
fi
[ -x "$BIN" ] || { echo "no ferrobin binary at $BIN (build first)" >&2; exit 1; }
if [ -e "$STATE" ]; then "$(dirname "$0")/down.sh"; fi
mkdir -p "$STATE"/{glusterd,brick,volume,run,log}

# glusterd with a working directory of its own, bound to loopback: its bricks then are too.
cat > "$STATE/glusterd.vol" <<VOL
volume management
    type mgmt/glusterd
    option working-directory $STATE/glusterd
    option transport-type socket
    option transport.socket.bind-address 127.0.0.1
    option transport.socket.listen-port 24007
    option transport.address-family inet
    option ping-timeout 0
    option event-threads 1
    option max-port 60999
end-volume
VOL
glusterd -f "$STATE/glusterd.vol" -p "$STATE/run/glusterd.pid" --log-file "$STATE/log/glusterd.log"
for _ in $(seq 1 100); do gluster --mode=script pool list > /dev/null 2>&1 && break; sleep 0.1; done
# A brick on the machine's own name: glusterd refuses "localhost" for one.
gluster --mode=script volume create "$VOLUME" "$(hostname):$STATE/brick" force > /dev/null
gluster --mode=script volume start "$VOLUME" > /dev/null
mount -t glusterfs -o log-file="$STATE/log/mount.log" "$(hostname):/$VOLUME" "$STATE/volume"
# The brick and the mount this cluster started, by id, for down.sh: their command lines name this
# cluster's own state directory, which no other cluster on the host shares.
pgrep -f -- "glusterfs.*($STATE/brick|$STATE/volume)" > "$STATE/run/gluster.pids" || true
mkdir -p "$UPLOADS"

for n in 1 2 3; do "$(dirname "$0")/instance.sh" start $n; done

cat > "$STATE/haproxy.cfg" <<CFG
global
  maxconn 4096
defaults
  mode http
  timeout connect 2s
  timeout client 1h
  timeout server 1h
  option http-server-close
  retries 0
frontend uploads
  bind 127.0.0.1:$BALANCER_PORT
  default_backend ferrobin
backend ferrobin
  balance roundrobin
  option httpchk GET /health
  http-check expect status 200
  default-server inter 500ms fall 2 rise 2
CFG
i=1
for port in "${INSTANCE_PORTS[@]}"; do
  echo "  server i$i 127.0.0.1:$port check" >> "$STATE/haproxy.cfg"
  i=$((i + 1))
done
# The S3 fronts: every request there must be signed, so they are checked by their port alone.
cat >> "$STATE/haproxy.cfg" <<CFG
frontend s3
  bind 127.0.0.1:$BALANCER_S3_PORT
  default_backend ferrobin-s3
backend ferrobin-s3
  balance roundrobin
  default-server inter 500ms fall 2 rise 2
CFG
i=1
for port in "${INSTANCE_S3_PORTS[@]}"; do
  echo "  server s$i 127.0.0.1:$port check" >> "$STATE/haproxy.cfg"
  i=$((i + 1))
done
haproxy -f "$STATE/haproxy.cfg" -D -p "$STATE/run/haproxy.pid"

wait_port() {
  for _ in $(seq 1 300); do (exec 3<> "/dev/tcp/127.0.0.1/$1") 2> /dev/null && return 0; sleep 0.02; done
  echo "port $1 never opened" >&2
  return 1
}
for port in "${INSTANCE_PORTS[@]}" "${INSTANCE_S3_PORTS[@]}" "$BALANCER_PORT" "$BALANCER_S3_PORT"; do
  wait_port "$port"
done
sleep 1.2  # two health checks
echo "cluster up: balancer 127.0.0.1:$BALANCER_PORT, instances ${INSTANCE_PORTS[*]}, uploads in $UPLOADS"
