#!/usr/bin/env bash
# Fails when a source file includes a header of a layer above its own or beside it.
# base <- http <- store <- {admission, config, notify} <- {service, s3} <- {maintenance, main};
# cli uses base, http and admission.
set -euo pipefail
cd "$(dirname "$0")/.."
python3 - "$@" <<'PY'
import pathlib, re, sys
rank = {"base": 0, "http": 1, "store": 2, "admission": 3, "config": 3, "notify": 3, "service": 4, "s3": 4,
        "maintenance": 5, "main": 6}
cli_may = {"base", "http", "admission", "cli"}
bad = []
for f in sorted(pathlib.Path("src").rglob("*")):
    if f.suffix not in (".h", ".cc"):
        continue
    here = f.parts[1]
    for n, line in enumerate(f.read_text(errors="replace").splitlines(), 1):
        m = re.match(r'\s*#\s*include\s+"([a-z_]+)/', line)
        if not m or m.group(1) == here:
            continue
        to = m.group(1)
        ok = to in cli_may if here == "cli" else (here in rank and to in rank and rank[to] < rank[here])
        if not ok:
            bad.append(f"{f}:{n}: {here}/ includes {to}/")
for b in bad:
    print(b)
if bad:
    print(f"{len(bad)} includes point up or across the layers")
    sys.exit(1)
print("layers: every include points down")
PY
