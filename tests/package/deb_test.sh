#!/usr/bin/env bash
# The Debian package end to end, on this machine: build it from the build directory given, install
# it, check the unit with systemd-analyze, run the installed binary as its own user with the
# installed configuration, upload a file with the installed client, stop it, purge the package.
# Needs root and dpkg; exits 77 (skipped) without them or when a ferrobin package is installed.
set -euo pipefail
BUILD=$(cd "${1:?build directory}" && pwd)
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
[ "$(id -u)" -eq 0 ] && command -v dpkg > /dev/null || { echo "needs root and dpkg"; exit 77; }
if dpkg-query -W -f='${Status}' ferrobin 2> /dev/null | grep -q "install ok installed"; then
  echo "a ferrobin package is installed here already: left alone"
  exit 77
fi
WORK=$(mktemp -d)
SERVER=""
cleanup() {
  [ -n "$SERVER" ] && kill -KILL "$SERVER" 2> /dev/null || true
  dpkg --purge ferrobin > /dev/null 2>&1 || true
  rm -rf "$WORK" /var/lib/ferrobin
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

(cd "$WORK" && cpack --config "$BUILD/CPackConfig.cmake" -B "$WORK" > cpack.log) || {
  cat "$WORK/cpack.log"; fail "cpack"; }
DEB=$(ls "$WORK"/ferrobin_*.deb)
# The committed example configuration, whatever the working copy's config.yaml holds.
dpkg-deb --fsys-tarfile "$DEB" | tar -xO ./etc/ferrobin/config.yaml > "$WORK/packaged.yaml"
"$ROOT/scripts/committed-config.sh" "$ROOT" "$WORK/committed.yaml"
cmp "$WORK/packaged.yaml" "$WORK/committed.yaml" || fail "the package's config.yaml is not the example"
dpkg -i "$DEB" > "$WORK/dpkg.log" 2>&1 || { cat "$WORK/dpkg.log"; fail "dpkg -i"; }
grep -qi "warning" "$WORK/dpkg.log" && { cat "$WORK/dpkg.log"; fail "warnings while installing"; }
if [ ! -d /run/systemd/system ]; then
  grep -q "the service was not started. Start it with" "$WORK/dpkg.log" ||
    { cat "$WORK/dpkg.log"; fail "no word that the service was not started"; }
fi

UNIT=/usr/lib/systemd/system/ferrobin.service
[ -f "$UNIT" ] || fail "no unit at $UNIT"
if command -v systemd-analyze > /dev/null; then
  systemd-analyze verify "$UNIT" || fail "systemd-analyze verify"
else
  echo "no systemd-analyze here: unit not verified"
fi
for setting in "User=ferrobin" "ProtectSystem=strict" "ReadWritePaths=/var/lib/ferrobin" \
               "NoNewPrivileges=yes" "PrivateTmp=yes"; do
  grep -qx "$setting" "$UNIT" || fail "unit lacks $setting"
done

# The key was made at install time, readable by root and the service only.
CONFIG=/etc/ferrobin/config.yaml
KEY=$(sed -n 's/^apikey: "\(.*\)"$/\1/p' "$CONFIG")
[ ${#KEY} -eq 64 ] || fail "apikey not replaced by a generated key: '$KEY'"
[ "$(stat -c '%U:%G %a' "$CONFIG")" = "root:ferrobin 640" ] || fail "config permissions"
[ "$(stat -c '%U' /var/lib/ferrobin)" = ferrobin ] || fail "state directory owner"

runuser -u ferrobin -- /usr/bin/ferrobin --config "$CONFIG" --check-config > "$WORK/check.txt" ||
  fail "--check-config as the service's user"
grep -q "apikey: (set, 64 bytes)" "$WORK/check.txt" || { cat "$WORK/check.txt"; fail "check-config"; }
# Run by hand where there is no config.yaml, the installed service finds its configuration.
(cd "$WORK" && /usr/bin/ferrobin --check-config > "$WORK/found.txt") || fail "no configuration found"
cmp "$WORK/check.txt" "$WORK/found.txt" || fail "another configuration found"

# As the unit runs it: its user, its working directory, its configuration; setpriv executes
# the server itself, so that the signal reaches it.
(cd /var/lib/ferrobin && exec setpriv --reuid ferrobin --regid ferrobin --init-groups \
  /usr/bin/ferrobin --config "$CONFIG") \
  > "$WORK/out.log" 2> "$WORK/err.log" &
SERVER=$!
for _ in $(seq 1 200); do
  (exec 3<> /dev/tcp/127.0.0.1/9000) 2> /dev/null && break
  sleep 0.05
done
printf 'hello from the package test\n' > "$WORK/hello.txt"
FERROBIN_API_KEY=$KEY /usr/bin/ferrobin-cli --url http://127.0.0.1:9000 put "$WORK/hello.txt" \
  pkg/hello.txt > "$WORK/cli.log" 2>&1 || { cat "$WORK/cli.log" "$WORK/err.log"; fail "upload"; }
cmp "$WORK/hello.txt" /var/lib/ferrobin/uploads/pkg/hello.txt || fail "stored file differs"
[ "$(stat -c '%U' /var/lib/ferrobin/uploads/pkg/hello.txt)" = ferrobin ] || fail "file owner"
kill -TERM "$SERVER"
status=0
wait "$SERVER" || status=$?
SERVER=""
[ "$status" -eq 0 ] || { cat "$WORK/err.log"; fail "exit status $status after SIGTERM"; }
grep -q "stopped" "$WORK/err.log" || fail "no 'stopped' in the process log"

dpkg --purge ferrobin > "$WORK/purge.log" 2>&1 || { cat "$WORK/purge.log"; fail "purge"; }
for gone in /usr/bin/ferrobin /usr/bin/ferrobin-cli "$UNIT" /etc/ferrobin; do
  [ ! -e "$gone" ] || fail "$gone left after purge"
done
getent passwd ferrobin > /dev/null && fail "user ferrobin left after purge"
[ -f /var/lib/ferrobin/uploads/pkg/hello.txt ] || fail "purge removed stored files"
echo "package installed, verified, served an upload, stopped gently and purged"
