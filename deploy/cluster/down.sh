#!/usr/bin/env bash
# Stops what up.sh started and removes the cluster's state (the volume's files with it).
set -uo pipefail
source "$(dirname "$0")/env.sh"
[ -d "$STATE" ] || exit 0
for f in "$STATE"/i*/pid "$STATE/run/haproxy.pid"; do
  [ -f "$f" ] && kill "$(cat "$f")" 2> /dev/null
done
sleep 0.3
for f in "$STATE"/i*/pid; do [ -f "$f" ] && kill -KILL "$(cat "$f")" 2> /dev/null; done
mountpoint -q "$STATE/volume" && umount -l "$STATE/volume"
if [ -f "$STATE/run/glusterd.pid" ]; then
  gluster --mode=script volume stop "$VOLUME" force > /dev/null 2>&1
  gluster --mode=script volume delete "$VOLUME" > /dev/null 2>&1
  kill "$(cat "$STATE/run/glusterd.pid")" 2> /dev/null
fi
# The brick and mount processes up.sh recorded, by id: never another cluster's.
if [ -f "$STATE/run/gluster.pids" ]; then
  pids=$(cat "$STATE/run/gluster.pids")
  [ -n "$pids" ] && kill $pids 2> /dev/null
  sleep 0.3
  [ -n "$pids" ] && kill -KILL $pids 2> /dev/null
fi
rm -rf "$STATE"
echo "cluster down"
