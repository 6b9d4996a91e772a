#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) and runs each for the given number
# of seconds on a copy of its seed corpus. Usage: fuzz/run.sh SECONDS [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(query options_json delete_json safe_path http_head s3_bodies)
out=build-fuzz
mkdir -p "$out"
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -Isrc)
sources=(src/http/query.cc src/admission/json_reader.cc src/base/path_syntax.cc src/base/text.cc
         src/admission/name_rules.cc src/base/utf8.cc src/base/error.cc src/http/http_request.cc
         src/base/speed_tricks.cc src/store/chunk_area.cc src/store/fs_calls.cc src/base/blocking.cc
         src/base/percent.cc src/s3/s3_bodies.cc)
for t in "${targets[@]}"; do
  clang++-14 "${flags[@]}" "fuzz/fuzz_$t.cc" "${sources[@]}" -lutf8proc -lpthread -o "$out/fuzz_$t"
done
for t in "${targets[@]}"; do
  work="fuzz/corpus-run/$t"
  mkdir -p "$work"
  cp -n fuzz/corpus/"$t"/* "$work"/ 2>/dev/null || true
  echo "== fuzz_$t for ${seconds}s"
  "$out/fuzz_$t" -max_total_time="$seconds" -artifact_prefix="$out/$t-" -print_final_stats=1 "$work" 2>&1 | \
    grep -E "stat::number_of_executed_units|stat::new_units_added|ERROR|SUMMARY|Done" || true
done
