#!/bin/sh
# Writes the example configuration that the package and `make install` ship to OUT: config.yaml as
# committed in the checkout SRC, whatever the working copy holds (an operator's edits, their key
# among them, stay out); the file as it is where SRC is no git checkout.
# Usage: scripts/committed-config.sh SRC OUT
set -eu
src=$1 out=$2
if git -C "$src" cat-file -e HEAD:config.yaml 2> /dev/null; then
  git -C "$src" show HEAD:config.yaml > "$out.tmp"
else
  cp "$src/config.yaml" "$out.tmp"
fi
mv "$out.tmp" "$out"
