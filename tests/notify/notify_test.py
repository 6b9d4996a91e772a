#!/usr/bin/python3
# Notifications from the real binary to a receiver on loopback: every event arrives signed (the
# MAC checks), through deliveries the receiver fails at first; with the receiver down, events
# wait in the outbox and a restarted ferrobin delivers them once it is up; after kill -9 in the
# middle of a burst of uploads every stored file's event is delivered after the restart; a burst
# of 1,000 uploads gives 1,000 events, in order per key, the server's memory flat, and so does
# a burst whose deliveries the receiver fails now and then; the outbox of an instance that is
# gone is taken over, its whole events delivered and its torn ones not.
#
#   FERROBIN_BIN=build-test/ferrobin tests/notify/notify_test.py
import hashlib, hmac, http.client, http.server, json, os, secrets, shutil, signal, socket
import subprocess, sys, tempfile, threading, time, unittest, urllib.parse

API_KEY = "notify-test-key"
SECRET = "notify-test-secret"


def crc32c(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Receiver:
    """An HTTP receiver of events: fails the first `failures` deliveries with 503, and with
    `fail_every` each delivery of that many after; a check before a store (path /before) refuses
    keys holding "forbidden". With `close_every`, it keeps its connections open (HTTP/1.1) but
    closes each after that many answers without saying so."""

    def __init__(self, port, failures=0, close_every=0, fail_every=0):
        self.events, self.bad_macs, self.failures, self.checked = [], [], failures, []
        self.posts = 0
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1" if close_every else "HTTP/1.0"
            answered = 0

            def end_headers(self):
                if close_every:
                    self.answered += 1
                    self.close_connection = self.answered % close_every == 0
                super().end_headers()

            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                receiver.posts += 1
                if receiver.failures > 0 or (fail_every and receiver.posts % fail_every == 0):
                    receiver.failures = max(0, receiver.failures - 1)
                    self.send_response(503)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                stamp = self.headers["X-Ferrobin-Timestamp"]
                mac = hmac.new(SECRET.encode(), stamp.encode() + b"." + body,
                               hashlib.sha256).hexdigest()
                event = json.loads(body)
                if self.headers["X-Ferrobin-Signature"] != "sha256=" + mac or \
                        self.headers["X-Ferrobin-Event-Id"] != event["id"]:
                    receiver.bad_macs.append(event)
                if self.path == "/before":
                    receiver.checked.append(event)
                    refused = "forbidden" in event["key"]
                    self.send_response(403 if refused else 204)
                    self.send_header("Content-Length", "9" if refused else "0")
                    self.end_headers()
                    if refused:
                        self.wfile.write(b"no thanks")
                    return
                receiver.events.append(event)
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class Ferrobin:
    def __init__(self, work, port, receiver_port, extra="", server_extra="", durable=False):
        self.work, self.port = work, port
        with open(os.path.join(work, "config.yaml"), "w") as f:
            f.write(f"""apikey: "{API_KEY}"
server:
  port: {port}
  address: 127.0.0.1
{server_extra}upload:
  dir: {work}/uploads
  maxSize: 1048576
  durable: {"true" if durable else "false"}
notify:
  url: http://127.0.0.1:{receiver_port}/hook
  secret: "{SECRET}"
{extra}""")
        self.log = open(os.path.join(work, "server.log"), "a")
        # (A sanitized build keeps freed memory in quarantine: none here, so memory can be read.)
        env = dict(os.environ, ASAN_OPTIONS="quarantine_size_mb=0:" +
                   os.environ.get("ASAN_OPTIONS", ""))
        self.process = subprocess.Popen([os.path.abspath(os.environ.get(
            "FERROBIN_BIN", "build-test/ferrobin"))], cwd=work, stdout=self.log, stderr=self.log,
            env=env)
        for _ in range(500):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.02)
        raise RuntimeError("ferrobin did not start")

    def put(self, key, body, answer=None, headers=None):
        options = json.dumps({"Key": key}, separators=(",", ":"))
        sig = hmac.new(API_KEY.encode(), options.encode(), hashlib.sha256).hexdigest()
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        conn.request("PUT", "/upload?signature=%s&options=%s" % (
            sig, urllib.parse.quote(options, safe="")), body=body, headers=headers or {})
        response = conn.getresponse()
        status, text = response.status, response.read()
        conn.close()
        if answer is not None:
            answer.append(json.loads(text))
        return status

    def rss_mib(self):
        with open(f"/proc/{self.process.pid}/status") as f:
            return int(next(l for l in f if l.startswith("VmRSS")).split()[1]) / 1024

    def stop(self, sig=signal.SIGTERM):
        self.process.send_signal(sig)
        self.process.wait(timeout=30)
        self.log.close()


def wait_for(condition, seconds=30):
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


class Notifications(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="ferrobin-notify-")
        self.port, self.receiver_port = free_port(), free_port()

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def test_events_arrive_signed_through_failed_deliveries(self):
        receiver = Receiver(self.receiver_port, failures=2)
        # The client is the request log's: through a trusted proxy, the address it forwards.
        server = Ferrobin(self.work, self.port, self.receiver_port,
                          server_extra='  trustedProxies: ["127.0.0.1"]\n')
        try:
            self.assertEqual(server.put("a/one.txt", b"hello"), 200)
            self.assertTrue(wait_for(lambda: len(receiver.events) == 1, 20))
            self.assertEqual(server.put("a/two.txt", b"hi", headers={
                "X-Forwarded-For": "198.51.100.4, 203.0.113.9"}), 200)
            self.assertTrue(wait_for(lambda: len(receiver.events) == 2, 20))
            event = receiver.events[0]
            self.assertEqual((event["type"], event["key"], event["size"], event["route"],
                              event["client"]), ("stored", "a/one.txt", 5, "PUT /upload",
                                                 "127.0.0.1"))
            self.assertEqual((receiver.events[1]["key"], receiver.events[1]["client"]),
                             ("a/two.txt", "203.0.113.9"))
            self.assertEqual(len(event["id"]), 32)
            self.assertEqual(receiver.bad_macs, [])
        finally:
            server.stop()
            receiver.stop()

    def test_events_wait_for_a_receiver_that_is_down_across_a_restart(self):
        keys = [f"down/{i:03d}.txt" for i in range(300)]
        server = Ferrobin(self.work, self.port, self.receiver_port)
        for key in keys:
            self.assertEqual(server.put(key, b"x"), 200)
        server.stop()
        server = Ferrobin(self.work, self.port, self.receiver_port)
        receiver = Receiver(self.receiver_port)
        try:
            self.assertTrue(wait_for(lambda: len(receiver.events) == len(keys), 30))
            self.assertEqual([e["key"] for e in receiver.events], keys)
            # The events share a file: one made and removed per event would cost the file
            # system an inode each time.
            area = os.path.join(self.work, "uploads", ".chunks")
            outbox = [os.path.join(area, d) for d in os.listdir(area) if d.startswith("..outbox.")]
            self.assertEqual(len(outbox), 1)
            self.assertEqual(len(os.listdir(outbox[0])), 1)
        finally:
            server.stop()
            receiver.stop()

    def test_the_outbox_of_an_instance_that_is_gone_is_taken_over(self):
        # Its log: records at multiples of 512 bytes, "E" waiting or "D" delivered; and event
        # files of earlier versions: one event a slot file, or a "<key>.json" file.
        gone = subprocess.Popen(["true"])
        gone.wait()
        outbox = os.path.join(self.work, "uploads", ".chunks",
                              f"..outbox.{socket.gethostname()}.{gone.pid}-1.00000000000000ab.")
        os.makedirs(outbox)

        def event(n, key):
            made = f"{1797552827000000000 + n:020d}-{n:016x}-{str(n) * 32}"
            body = json.dumps({"id": str(n) * 32, "key": key, "time": 1797552827,
                               "type": "deleted"}).encode()
            return made, body

        def slot(name, made, body, length=None, crc=None, tail=b""):
            line = f"{made} {len(body) if length is None else length} " \
                   f"{crc32c(body) if crc is None else crc:08x}\n".encode()
            with open(os.path.join(outbox, name), "wb") as f:
                f.write((line + body + tail).ljust(4096, b"\0"))

        def record(mark, made, body, whole=True):
            line = f"{made} {len(body)} {crc32c(body):08x}\n".encode()
            text = mark + line + (body if whole else body[:20])
            return text.ljust((len(text) + 511) // 512 * 512, b"\0")

        log = record(b"D", *event(5, "delivered.txt")) + record(b"E", *event(6, "logged.txt")) + \
            record(b"E", *event(7, "torn-log.txt"), whole=False) + \
            record(b"E", *event(8, "after-torn.txt"))
        # The log twice: as left by a take-over of it cut short, the copy taken and not removed.
        for name in ("log.0000000000000000", "taking.log.0000000000000000"):
            with open(os.path.join(outbox, name), "wb") as f:
                f.write(log.ljust(1 << 20, b"\0"))
        made, body = event(1, "earlier-version.txt")  # an event file of the first version
        with open(os.path.join(outbox, made + ".json"), "wb") as f:
            f.write(body)
        made, body = event(2, "whole.txt")  # over a longer event that was delivered
        slot("slot.0000000000000000", made, body, tail=b"x" * 300)
        made, body = event(3, "torn.txt")
        slot("slot.0000000000000001", made, body[:20], length=len(body), crc=crc32c(body))
        made, body = event(4, "bad-crc.txt")
        slot("slot.0000000000000002", made, body, crc=crc32c(body) ^ 1)
        with open(os.path.join(outbox, "slot.0000000000000003"), "wb") as f:
            f.write(b"\0" * 4096)  # empty
        receiver = Receiver(self.receiver_port)
        server = Ferrobin(self.work, self.port, self.receiver_port)
        try:
            self.assertTrue(wait_for(lambda: len(receiver.events) == 4, 20))
            time.sleep(0.3)
            self.assertEqual([e["key"] for e in receiver.events],
                             ["earlier-version.txt", "whole.txt", "logged.txt", "after-torn.txt"])
            self.assertEqual(receiver.events[1]["id"], "2" * 32)
            self.assertFalse(os.path.exists(outbox))
            # Each delivered once, and once only: nothing is left to deliver after a restart.
            server.stop()
            server = Ferrobin(self.work, self.port, self.receiver_port)
            time.sleep(2)
            self.assertEqual(len(receiver.events), 4)
        finally:
            server.stop()
            receiver.stop()

    def test_kill_in_a_burst_then_every_stored_file_is_told(self):
        for durable in (False, True):
            with self.subTest(durable=durable):
                self.kill_in_a_burst(durable)
                shutil.rmtree(self.work)
                os.makedirs(self.work)

    def kill_in_a_burst(self, durable):
        receiver = Receiver(self.receiver_port)
        server = Ferrobin(self.work, self.port, self.receiver_port, durable=durable)
        stop = threading.Event()
        answered = []

        def uploads():
            i = 0
            while not stop.is_set():
                try:
                    if server.put(f"k/{i:05d}", b"z" * 100) == 200:
                        answered.append(f"k/{i:05d}")
                except OSError:
                    return
                i += 1
        worker = threading.Thread(target=uploads)
        worker.start()
        time.sleep(0.5)
        server.stop(signal.SIGKILL)
        stop.set()
        worker.join()
        server = Ferrobin(self.work, self.port, self.receiver_port, durable=durable)
        try:
            stored = sorted("k/" + f for f in os.listdir(os.path.join(self.work, "uploads", "k")))
            self.assertTrue(wait_for(lambda: {e["key"] for e in receiver.events} >= set(stored),
                                     30), "not every stored file was told")
            self.assertTrue(set(answered) <= set(stored))
        finally:
            server.stop()
            receiver.stop()

    def test_the_check_before_a_store(self):
        receiver = Receiver(self.receiver_port)
        down = free_port()
        extra = f"  before: http://127.0.0.1:{self.receiver_port}/before\n"
        server = Ferrobin(self.work, self.port, self.receiver_port, extra)
        try:
            answer = []
            self.assertEqual(server.put("forbidden.txt", b"no", answer), 403)
            self.assertEqual(answer[0]["message"], "no thanks")
            self.assertEqual(server.put("fine.txt", b"yes"), 200)
            uploads = os.path.join(self.work, "uploads")
            self.assertFalse(os.path.exists(os.path.join(uploads, "forbidden.txt")))
            self.assertEqual([e["key"] for e in receiver.checked], ["forbidden.txt", "fine.txt"])
            self.assertEqual(receiver.checked[1]["size"], 3)
            self.assertTrue(wait_for(lambda: [e["key"] for e in receiver.events] == ["fine.txt"]))
        finally:
            server.stop()
        # No answer: refused, as beforeFailure says by default.
        extra = f"  before: http://127.0.0.1:{down}/before\n"
        server = Ferrobin(self.work, self.port, self.receiver_port, extra)
        try:
            answer = []
            self.assertEqual(server.put("unchecked.txt", b"?", answer), 403)
            self.assertEqual(answer[0]["message"], "the application did not answer")
            self.assertFalse(os.path.exists(os.path.join(uploads, "unchecked.txt")))
        finally:
            server.stop()
            receiver.stop()

    def test_a_burst_of_a_thousand_in_order_per_key_memory_flat(self):
        # (The receiver keeps connections open, closing each now and then without a word.)
        receiver = Receiver(self.receiver_port, close_every=7)
        server = Ferrobin(self.work, self.port, self.receiver_port)
        try:
            before = server.rss_mib()
            for i in range(1000):
                self.assertEqual(server.put(f"burst/{i % 10}", str(i).encode()), 200)
            self.assertTrue(wait_for(lambda: len(receiver.events) == 1000, 60))
            time.sleep(0.2)
            self.assertEqual(len({e["id"] for e in receiver.events}), len(receiver.events))
            for key in range(10):  # each key's events in the order its uploads were made
                sizes = [e["size"] for e in receiver.events if e["key"] == f"burst/{key}"]
                self.assertEqual(sizes, [len(str(i)) for i in range(key, 1000, 10)])
            order = [e["time"] for e in receiver.events]
            self.assertEqual(order, sorted(order))
            self.assertLess(server.rss_mib() - before, 16)
        finally:
            server.stop()
            receiver.stop()

    def test_deliveries_failed_in_a_burst_keep_each_keys_order(self):
        # Events waiting are posted several at a time; one the receiver fails is sent again
        # before any later event of its key.
        receiver = Receiver(self.receiver_port, close_every=1000, fail_every=37)
        server = Ferrobin(self.work, self.port, self.receiver_port)
        try:
            for i in range(300):
                self.assertEqual(server.put(f"failing/{i % 10}", b"x" * (i + 1)), 200)
            self.assertTrue(wait_for(lambda: len(receiver.events) == 300, 60))
            self.assertEqual(len({e["id"] for e in receiver.events}), 300)
            for key in range(10):
                sizes = [e["size"] for e in receiver.events if e["key"] == f"failing/{key}"]
                self.assertEqual(sizes, list(range(key + 1, 301, 10)))
        finally:
            server.stop()
            receiver.stop()


if __name__ == "__main__":
    unittest.main()
