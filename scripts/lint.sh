#!/usr/bin/env bash
# clang-tidy over src/ with the committed .clang-tidy; fails when it reports anything in this tree.
# Usage: lint.sh BUILD_DIR (configured with CMAKE_EXPORT_COMPILE_COMMANDS=ON)
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
log="$build/lint.log"
# The stack traces use libbacktrace, whose header lives in gcc's own include directory.
run-clang-tidy -quiet -p "$build" -extra-arg=-idirafter"$(gcc -print-file-name=include)" src \
  > "$log" 2>&1
plain=$(sed 's/\x1b\[[0-9;]*m//g' "$log")
ours=$(echo "$plain" | grep -E "^$(pwd)/src/.*: (warning|error):" | sort -u)
theirs=$(echo "$plain" | grep -E '^/usr/include/.*: (warning|error):' | sort -u | wc -l)
if [ -n "$ours" ]; then
  echo "$ours"
  echo "lint: $(echo "$ours" | wc -l) reports in src/ (full output: $log)"
  exit 1
fi
echo "lint: clean ($theirs reports inside system headers left aside; full output: $log)"
