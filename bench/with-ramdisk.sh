#!/usr/bin/env bash
# Runs a benchmark with its work directory on ext4 over a block device held in memory (a loop
# device over a file in /dev/shm, written through once so that its pages exist before the run).
# Direct writes there cost the CPU and the memory bus only, so the figures show what ferrobin's
# own path can do when the disk is faster than the network, apart from this machine's disk, whose
# speed swings. Needs root and about 7 GiB of free memory. Usage: bench/with-ramdisk.sh bench/upload-large.sh
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
SIZE_GB=${RAMDISK_GB:-6}
IMG=/dev/shm/ferrobin-bench-ramdisk.img
MNT=$ROOT/${BUILD:-build}/bench-ramdisk
available_gb=$(awk '/MemAvailable/ {print int($2 / 1048576)}' /proc/meminfo)
if [ "$available_gb" -lt $((SIZE_GB + 1)) ]; then
  echo "skipped: ${SIZE_GB} GiB in memory wanted, ${available_gb} GiB available"
  exit 0
fi
umount "$MNT" 2>/dev/null || true
rm -f "$IMG"
trap 'umount "$MNT" 2>/dev/null || true; rmdir "$MNT" 2>/dev/null || true; rm -f "$IMG"' EXIT
dd if=/dev/zero of="$IMG" bs=16M count=$((SIZE_GB * 64)) status=none
mkfs.ext4 -q -E nodiscard "$IMG"
mkdir -p "$MNT"
mount -o loop,nodiscard "$IMG" "$MNT"
BENCH_DIR=$MNT "$@"
