#!/usr/bin/env bash
# ListObjectsV2 over 100,000 keys (KEYS), 1000 a page, through boto3: every page's time as the
# server took it (its request log) and as boto3 saw it (with its parsing of the XML), and the
# server's resident memory after each pass. The files are written straight into the upload
# directory (100 directories of 1000, as the native routes store them), so the first pass also
# takes each file's ETag once; the second lists what is kept. Then one flat directory of the
# same count, the case where a page reads the most names.
source "$(dirname "$0")/lib.sh"
PF=19780
PS3=19781
KEYS=${KEYS:-100000}
start_ferrobin_s3 $PF $PS3 1048576
python3 - "$WORK/f/uploads" "$KEYS" <<'PY'
import os, sys
root, keys = sys.argv[1], int(sys.argv[2])
for i in range(keys):
    for name in (f"tree/{i // 1000:03d}/file-{i:06d}.txt", f"flat/file-{i:06d}.txt"):
        path = os.path.join(root, name)
        if i % 1000 == 0:
            os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(name)
PY
sync  # (the writing out of 200,000 new files would otherwise run under the first listings)
AWS_ACCESS_KEY_ID=AKIDBENCH AWS_SECRET_ACCESS_KEY=$S3_SECRET /usr/bin/python3 - "$PS3" "$FERROBIN_PID" "$KEYS" \
  "$WORK/f/access.log" <<'PY'
import re, statistics, sys, time, boto3
from botocore.config import Config
port, pid, keys, access_log = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
log = open(access_log, errors="replace")
def server_times():  # the latencies of the listings logged since the last call, in ms
    units = {"µs": 0.001, "ms": 1.0, "s": 1000.0}
    found = re.findall(r"\| +([0-9.]+)(µs|ms|s) +\|.*list-type=2", log.read())
    return [float(v) * units[u] for v, u in found]
s3 = boto3.client("s3", endpoint_url=f"http://127.0.0.1:{port}", region_name="us-east-1",
                  config=Config(s3={"addressing_style": "path"}))
def rss():
    with open(f"/proc/{pid}/status") as f:
        fields = dict(line.split(":", 1) for line in f)
    return f"RSS {int(fields['VmRSS'].split()[0]) / 1024:.0f} MiB, peak {int(fields['VmHWM'].split()[0]) / 1024:.0f} MiB"
for label, prefix in (("tree, first pass (ETags taken)", "tree/"), ("tree, second pass", "tree/"),
                      ("flat directory, first pass", "flat/"), ("flat directory, second pass", "flat/")):
    times, listed, token = [], 0, None
    while True:
        args = dict(Bucket="uploads", Prefix=prefix, MaxKeys=1000)
        if token:
            args["ContinuationToken"] = token
        t0 = time.perf_counter()
        page = s3.list_objects_v2(**args)
        times.append((time.perf_counter() - t0) * 1000)
        listed += page["KeyCount"]
        if not page["IsTruncated"]:
            break
        token = page["NextContinuationToken"]
    assert listed == keys, listed
    time.sleep(0.3)  # the last line of the request log
    served = server_times()
    print(f"{label:>32}: {len(times)} pages; server median {statistics.median(served):.1f} ms, "
          f"slowest {max(served):.1f} ms; boto3 median {statistics.median(times):.1f} ms, "
          f"slowest {max(times):.1f} ms; server {rss()}")
PY
