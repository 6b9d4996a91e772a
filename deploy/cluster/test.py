#!/usr/bin/env python3
"""Tests of a running cluster (up.sh): several ferrobin instances over one GlusterFS volume,
behind HAProxy. Each test prints one line; the last line counts passes and failures."""
import hashlib, hmac, http.client, json, os, socket, subprocess, sys, threading, time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
STATE = os.environ.get("CLUSTER_STATE", "/tmp/ferrobin-cluster")
UPLOADS = STATE + "/volume/uploads"
KEY = "cluster-test-key"
BALANCER = int(os.environ.get("BALANCER_PORT", "19500"))
INSTANCES = [19501, 19502, 19503]
CLI = os.environ.get("FERROBIN_CLI", os.path.join(HERE, "../../build/ferrobin-cli"))
BALANCER_S3 = int(os.environ.get("BALANCER_S3_PORT", "19510"))
AWS = "/usr/bin/aws"


def query(options):
    text = json.dumps(options, separators=(",", ":"))
    sig = hmac.new(KEY.encode(), text.encode(), hashlib.sha256).hexdigest()
    return "signature=%s&options=%s" % (sig, urllib.parse.quote(text, safe=""))


def call(port, method, path, options=None, body=b""):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    target = path + ("?" + query(options) if options is not None else "")
    conn.request(method, target, body=body, headers={"Content-Length": str(len(body))})
    r = conn.getresponse()
    data = r.read()
    conn.close()
    return r.status, data


def part(port, key, upload, n, body):
    return call(port, "PUT", "/upload", {"Key": key, "UploadId": upload, "PartNumber": n}, body)[0]


def complete(port, key, upload):
    return call(port, "POST", "/upload/complete", {"Key": key, "UploadId": upload})[0]


def stored(key):
    with open(os.path.join(UPLOADS, key), "rb") as f:
        return f.read()


def instance(action, n):
    subprocess.run([os.path.join(HERE, "instance.sh"), action, str(n)], check=True)


def test_parts_and_completion_on_different_instances():
    parts = [os.urandom(3 << 20), os.urandom(2 << 20), os.urandom(1000)]
    for n, body in enumerate(parts, 1):
        assert part(INSTANCES[(n - 1) % 2], "x/spread.bin", "spread", n, body) == 200
    assert complete(INSTANCES[2], "x/spread.bin", "spread") == 200
    assert stored("x/spread.bin") == b"".join(parts)
    # and through the balancer, which sends each request to the next instance
    for n, body in enumerate(parts, 1):
        assert part(BALANCER, "x/balanced.bin", "balanced", n, body) == 200
    assert complete(BALANCER, "x/balanced.bin", "balanced") == 200
    assert stored("x/balanced.bin") == b"".join(parts)


def test_two_completions_on_two_instances():
    for round_ in range(5):
        upload = "twice-%d" % round_
        body = os.urandom(4 << 20)
        assert part(INSTANCES[0], "twice.bin", upload, 1, body) == 200
        statuses = []
        threads = [threading.Thread(target=lambda p=p: statuses.append(
            complete(p, "twice.bin", upload))) for p in INSTANCES[1:]]
        for t in threads: t.start()
        for t in threads: t.join()
        assert sorted(statuses) == [200, 404], statuses
        assert stored("twice.bin") == body


def test_parts_racing_a_completion():
    size = 256 << 10
    body = lambda n: bytes([n]) * size
    for n in range(1, 21):
        assert part(INSTANCES[0], "race.bin", "race", n, body(n)) == 200
    acked = set(range(1, 21))
    lock = threading.Lock()
    def send_more():
        for n in range(21, 61):
            if part(INSTANCES[2], "race.bin", "race", n, body(n)) == 200:
                with lock: acked.add(n)
    sender = threading.Thread(target=send_more)
    sender.start()
    time.sleep(0.05)
    assert complete(INSTANCES[1], "race.bin", "race") == 200
    sender.join()
    merged = stored("race.bin")
    assert len(merged) % size == 0
    in_file = {merged[i] for i in range(0, len(merged), size)}
    for i in range(0, len(merged), size):
        assert merged[i:i + size] == body(merged[i]), "a part changed in the merge"
    status, listing = call(INSTANCES[0], "GET", "/upload/parts", {"UploadId": "race"})
    left = {p["part"] for p in json.loads(listing)["data"]["parts"]} if status == 200 else set()
    lost = acked - in_file - left
    assert not lost, "acknowledged parts lost: %s" % sorted(lost)
    assert not in_file & left, "a part both merged and left over: %s" % sorted(in_file & left)
    if left:  # what came after the claim is a new upload under the id: completable
        assert complete(INSTANCES[0], "race2.bin", "race") == 200


def test_delete_through_another_instance():
    assert call(INSTANCES[0], "PUT", "/upload", {"Key": "del/a.txt"}, b"a")[0] == 200
    assert call(INSTANCES[1], "PUT", "/upload", {"Key": "del/b.txt"}, b"b")[0] == 200
    batch = json.dumps({"keys": ["del/a.txt", "del/b.txt"]}).encode()
    status, answer = call(INSTANCES[2], "POST", "/upload/delete", {}, batch)
    assert status == 200, answer
    assert not os.path.exists(UPLOADS + "/del/a.txt") and not os.path.exists(UPLOADS + "/del/b.txt")


def test_cleaners_share_the_chunk_area():
    """Every instance cleans every second with a 5 s time to live (set by test.sh)."""
    stale = UPLOADS + "/.chunks/abandoned"
    os.makedirs(stale, exist_ok=True)
    with open(stale + "/part_1", "wb") as f: f.write(b"x")
    old = time.time() - 3600
    os.utime(stale + "/part_1", (old, old)); os.utime(stale, (old, old))
    pieces = []
    for n in range(1, 9):  # a part every second: never 5 s without news
        pieces.append(os.urandom(100000))
        assert part(INSTANCES[n % 3], "slow.bin", "slow", n, pieces[-1]) == 200
        time.sleep(1)
    assert complete(INSTANCES[0], "slow.bin", "slow") == 200
    assert stored("slow.bin") == b"".join(pieces)
    assert not os.path.exists(stale), "the stale upload was not removed"
    logs = "".join(open("%s/i%d/process.log" % (STATE, n)).read() for n in (1, 2, 3))
    assert "cleaning stale chunks: " + UPLOADS + "/.chunks/abandoned" in logs, logs
    assert ".chunks/slow" not in logs, "a live upload was cleaned"
    assert "error" not in logs.lower(), logs


def test_a_starting_instance_leaves_anothers_work_alone():
    body = os.urandom(8 << 20)
    sock = socket.create_connection(("127.0.0.1", INSTANCES[0]))
    head = "PUT /upload?%s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (
        query({"Key": "inflight.bin"}), len(body))
    sock.sendall(head.encode() + body[: len(body) // 2])
    time.sleep(0.5)
    instance("stop", 2)
    instance("start", 2)  # sweeps temporary files and retired directories at start
    time.sleep(0.5)
    sock.sendall(body[len(body) // 2:])
    answer = sock.recv(4096).decode()
    sock.close()
    assert answer.startswith("HTTP/1.1 200"), answer
    assert stored("inflight.bin") == body


def test_cli_outlives_a_killed_instance():
    source = STATE + "/cli-source.bin"
    with open(source, "wb") as f: f.write(os.urandom(96 << 20))
    env = dict(os.environ, FERROBIN_API_KEY=KEY)
    cli = subprocess.Popen([CLI, "--url", "http://127.0.0.1:%d" % BALANCER, "put", source,
                            "cli/big.bin", "--part-size", "2M", "--parallel", "2"],
                           env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    chunks = UPLOADS + "/.chunks"
    deadline = time.time() + 60
    while time.time() < deadline:  # some parts stored: the upload is under way
        if sum(len(files) for _, _, files in os.walk(chunks)) >= 4: break
        time.sleep(0.01)
    instance("kill", 3)
    out, err = cli.communicate(timeout=300)
    instance("start", 3)
    assert cli.returncode == 0, err.decode()[-2000:]
    with open(source, "rb") as f: assert stored("cli/big.bin") == f.read()
    return "retries: %d" % err.decode().count("retrying")


def test_aws_s3_cp_multipart_through_the_balancer():
    if not os.access(AWS, os.X_OK):
        return "skipped: awscli is not installed"
    source = os.path.join(STATE, "s3-source.bin")
    with open(source, "wb") as f:
        f.write(os.urandom(40 << 20))  # five 8 MiB parts, aws-cli's default
    env = dict(os.environ, AWS_ACCESS_KEY_ID="AKIDFERROBINCLUSTER",
               AWS_SECRET_ACCESS_KEY="cluster-test-s3-secret", AWS_DEFAULT_REGION="us-east-1",
               AWS_EC2_METADATA_DISABLED="true", AWS_CONFIG_FILE="/dev/null",
               AWS_SHARED_CREDENTIALS_FILE="/dev/null")
    run = subprocess.run([AWS, "--endpoint-url", "http://127.0.0.1:%d" % BALANCER_S3, "s3", "cp",
                          source, "s3://uploads/s3/balanced.bin"], env=env, capture_output=True,
                         text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    with open(source, "rb") as f:
        assert stored("s3/balanced.bin") == f.read()
    # The parts went to more than one instance.
    took_parts = 0
    for n in (1, 2, 3):
        with open(os.path.join(STATE, "i%d" % n, "requests.log"), errors="replace") as log:
            took_parts += any("/uploads/s3/balanced.bin?" in line and "partNumber=" in line
                              for line in log)
    assert took_parts >= 2, "the parts all went to %d instance" % took_parts
    os.unlink(source)


def probe_file_system():
    """What the volume lacks that a local file system has: the store falls back for each."""
    lacks = []
    try:
        fd = os.open(UPLOADS, os.O_TMPFILE | os.O_RDWR, 0o600)
        os.close(fd)
    except OSError as e:
        lacks.append("unnamed files (%s)" % e.strerror)
    try:
        fd = os.open(UPLOADS + "/.probe", os.O_CREAT | os.O_RDWR | os.O_DIRECT, 0o600)
        os.close(fd)
    except OSError as e:
        lacks.append("direct I/O (%s)" % e.strerror)
    finally:
        if os.path.exists(UPLOADS + "/.probe"): os.unlink(UPLOADS + "/.probe")
    return lacks


def main():
    print("volume lacks: %s" % (", ".join(probe_file_system()) or "nothing probed"))
    tests = [(name, f) for name, f in globals().items() if name.startswith("test_")]
    passed = failed = 0
    for name, f in tests:
        start = time.time()
        try:
            extra = f()
            passed += 1
            print("PASS %s (%.1f s)%s" % (name, time.time() - start, ": " + extra if extra else ""))
        except Exception as e:  # noqa: BLE001 - every failure is reported the same way
            failed += 1
            print("FAIL %s: %r" % (name, e))
        sys.stdout.flush()
    print("cluster: %d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
