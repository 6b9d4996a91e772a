#!/usr/bin/env bash
# Runs every benchmark against the Release build in BUILD (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
export BUILD=${1:-build}
echo "== admission";   "$BUILD/bench_admission" --benchmark_min_time=0.5
echo "== request log"; "$BUILD/bench_request_log" --benchmark_min_time=0.5
echo "== checksums per byte"; "$BUILD/bench_checksums" --benchmark_min_time=0.5
if [ -d ../shared/conformance/yaml-test-suite ]; then
  echo "== configuration reader on the YAML test suite"
  "$BUILD/yaml_conformance" ../shared/conformance/yaml-test-suite | tail -n 2
fi
if [ -d ../shared/conformance/sigv4-test-suite ]; then
  echo "== Signature Version 4 verifier on the signing test suite"
  "$BUILD/sigv4_conformance" ../shared/conformance/sigv4-test-suite | tail -n 2 || true
fi
echo "== health";      bench/health.sh
echo "== upload-large"; bench/upload-large.sh
echo "== upload-large, on a disk held in memory"; bench/with-ramdisk.sh bench/upload-large.sh
echo "== merge";       bench/merge.sh
echo "== assembly (parts joined as they arrive)"; bench/assembly.sh
echo "== assembly, on XFS with shared blocks"; bench/with-xfs.sh bench/assembly.sh
echo "== upload-small"; bench/upload-small.sh
echo "== durable"; bench/durable.sh
echo "== metrics"; bench/metrics.sh
echo "== delete-memory"; bench/delete-memory.sh
echo "== health-under-load"; bench/health-under-load.sh
echo "== checksums"; bench/checksums.sh
echo "== cli"; bench/cli.sh
echo "== cli over a long link (relay)"; bench/wan.sh
echo "== cli, on XFS with shared blocks"; bench/with-xfs.sh bench/cli.sh
echo "== cluster (GlusterFS, HAProxy)"; bench/cluster.sh
