#!/usr/bin/env bash
# The example configuration that is shipped is the committed config.yaml, not an edited working
# copy's (which may hold the operator's key); outside a git checkout, the file as it is.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

mkdir "$WORK/src"
printf 'apikey: "change-me"\n' > "$WORK/src/config.yaml"
git -C "$WORK/src" init -q
git -C "$WORK/src" -c user.name=t -c user.email=t@t add config.yaml
git -C "$WORK/src" -c user.name=t -c user.email=t@t commit -qm example
printf 'apikey: "my-real-secret"\n' > "$WORK/src/config.yaml"
"$ROOT/scripts/committed-config.sh" "$WORK/src" "$WORK/shipped.yaml"
[ "$(cat "$WORK/shipped.yaml")" = 'apikey: "change-me"' ] || fail "shipped: $(cat "$WORK/shipped.yaml")"

rm -rf "$WORK/src/.git"
"$ROOT/scripts/committed-config.sh" "$WORK/src" "$WORK/plain.yaml"
[ "$(cat "$WORK/plain.yaml")" = 'apikey: "my-real-secret"' ] || fail "outside git: $(cat "$WORK/plain.yaml")"
echo "the committed example is shipped"
