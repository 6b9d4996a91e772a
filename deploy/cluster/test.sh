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
./down.sh > /dev/null
exit $status
