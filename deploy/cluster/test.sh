#!/usr/bin/env bash
# make cluster-test: starts the cluster, runs test.py against it, stops it. Exits 77 (skipped)
# where the cluster cannot run: not root, or no FUSE device.
set -uo pipefail
cd "$(dirname "$0")"
if [ "$(id -u)" -ne 0 ] || [ ! -e /dev/fuse ]; then echo "cluster test needs root and /dev/fuse"; exit 77; fi
export CHUNK_TTL=5 FERROBIN_CLEANER_PERIOD=1
./up.sh || { ./down.sh; exit 1; }
python3 test.py
status=$?
# Another cluster's volume process of the same name on this host: down.sh must leave it alone.
(exec -a "glusterfs --volfile-id=ferrobin-cluster /elsewhere/volume" sleep 60) &
other=$!
./down.sh > /dev/null
if kill -0 "$other" 2> /dev/null; then
  kill "$other"
else
  echo "FAIL: down.sh stopped another cluster's process"
  status=1
fi
exit $status
