#!/usr/bin/env bash
# Runs a benchmark with its work directory on an XFS with shared blocks (reflink), a loop-mounted
# image under the build directory: there a merge takes the parts' blocks instead of copying their
# bytes. Needs root and xfsprogs. Usage: bench/with-xfs.sh bench/cli.sh
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
IMG=$ROOT/${BUILD:-build}/bench-xfs.img
MNT=$ROOT/${BUILD:-build}/bench-xfs
umount "$MNT" 2>/dev/null || true
rm -f "$IMG"
truncate -s 6G "$IMG"
mkfs.xfs -q -m reflink=1 "$IMG"
mkdir -p "$MNT"
mount -o loop "$IMG" "$MNT"
trap 'umount "$MNT"; rmdir "$MNT"; rm -f "$IMG"' EXIT
BENCH_DIR=$MNT "$@"
