#!/usr/bin/env bash
# Fails when a C++ file differs from clang-format's output.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z -- 'src/*.cc' 'src/*.h' 'tests/*.cc' 'tests/*.h' 'bench/*.cc' 'fuzz/*.cc' |
  xargs -0 clang-format --dry-run -Werror
echo "format: clean"
