#!/usr/bin/env bash
# What each speed trick of base/speed_tricks.h gains: the benchmark that keeps it, run with the
# trick on and with it off (FERROBIN_PLAIN), each against nginx in the same run, alternating.
# Usage: bench/tricks.sh [BUILD]
set -euo pipefail
cd "$(dirname "$0")/.."
export BUILD=${1:-build}
summary() {  # label command...
  local label=$1; shift
  local line
  line=$("$@" 2>&1 | grep -E '^(ferrobin .*x;|distinct keys:|one key|one keys:|ferrobin-cli / curl)' | tr '\n' ' ')
  echo "  $label: $line"
}
for trick in idle-read thread-caches; do
  echo "== $trick: GET /health"
  for round in 1 2; do
    summary "on " env FERROBIN_PLAIN= ROUNDS=2 DUR=3 bench/health.sh
    summary "off" env FERROBIN_PLAIN=$trick ROUNDS=2 DUR=3 bench/health.sh
  done
  echo "== $trick: 4 KiB PUT"
  for round in 1 2; do
    summary "on " env FERROBIN_PLAIN= ROUNDS=2 DUR=3 bench/upload-small.sh
    summary "off" env FERROBIN_PLAIN=$trick ROUNDS=2 DUR=3 bench/upload-small.sh
  done
done
echo "== kept-buffers: ferrobin-cli put of 1 GiB in parts"
for round in 1 2; do
  summary "on " env FERROBIN_PLAIN= ROUNDS=2 bench/cli.sh
  summary "off" env FERROBIN_PLAIN=kept-buffers ROUNDS=2 bench/cli.sh
done
