# The real ferrobin binary with its S3 front on free loopback ports, for the S3 client tests:
# each test module starts one with `Server()` and talks to it with a client of its own.
#
# The tests run the clients as their users do, over plain HTTP on loopback: aws-cli and boto3
# from Debian's packages, s3cmd, rclone, and the JavaScript SDK from tests/s3clients/node.
import hashlib, os, secrets, shutil, signal, socket, subprocess, sys, tempfile, time, unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ACCESS_KEY = "AKIDFERROBINCLIENTS"
BUCKET = "uploads"
REGION = "us-east-1"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def skip(reason):
    print("skipped: " + reason)
    sys.exit(77)


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def md5_of(path):
    with open(path, "rb") as f:
        return hashlib.md5(f.read()).hexdigest()


def make_file(path, size, seed=1):
    """A file of `size` pseudo-random bytes (different for each seed)."""
    block = hashlib.sha256(str(seed).encode()).digest() * 32768  # 1 MiB
    with open(path, "wb") as f:
        left = size
        counter = 0
        while left > 0:
            piece = (bytes([counter & 0xFF]) + block[1:])[: min(left, len(block))]
            f.write(piece)
            left -= len(piece)
            counter += 1
    return path


def make_folder(path):
    """A folder for sync tools: 200 small files, a quarter of them in sub/, and one of 100 MiB."""
    os.makedirs(os.path.join(path, "sub"))
    for i in range(200):
        make_file(os.path.join(path, "sub" if i % 4 == 0 else "", f"f{i:03d}.dat"), 1000 + i,
                  seed=i)
    make_file(os.path.join(path, "big.iso"), 100 << 20, seed=999)
    return path


class Server:
    """ferrobin with the S3 front, over a fresh upload directory; stopped by stop()."""

    def __init__(self, max_size=1 << 40, extra=""):
        binary = os.path.abspath(os.environ.get("FERROBIN_BIN")
                                 or os.path.join(ROOT, "build-test", "ferrobin"))
        self.work = tempfile.mkdtemp(prefix="ferrobin-s3-")
        self.uploads = os.path.join(self.work, "uploads")
        self.secret = secrets.token_hex(20)
        self.port, self.s3_port = free_port(), free_port()
        self.endpoint = f"http://127.0.0.1:{self.s3_port}"
        with open(os.path.join(self.work, "config.yaml"), "w") as config:
            config.write(f"""apikey: "{secrets.token_hex(32)}"
server:
  port: {self.port}
  address: 127.0.0.1
upload:
  dir: {self.uploads}
  maxSize: {max_size}
s3:
  port: {self.s3_port}
  address: 127.0.0.1
  region: {REGION}
  bucket: {BUCKET}
  credentials:
    - accessKeyId: {ACCESS_KEY}
      secretAccessKey: "{self.secret}"
{extra}""")
        self.log = open(os.path.join(self.work, "server.log"), "w")
        self.process = subprocess.Popen([binary], cwd=self.work, stdout=self.log,
                                        stderr=subprocess.STDOUT)
        for _ in range(500):
            if self.process.poll() is not None:
                sys.exit(f"ferrobin ended with {self.process.returncode}: {self.server_log()}")
            try:
                socket.create_connection(("127.0.0.1", self.s3_port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.02)
        # A home of its own for the clients' configuration files.
        self.home = os.path.join(self.work, "home")
        os.makedirs(self.home)

    def server_log(self):
        with open(os.path.join(self.work, "server.log")) as f:
            return f.read()

    def client_env(self):
        env = dict(os.environ)
        env.pop("AWS_CA_BUNDLE", None)  # plain HTTP on loopback; rclone refuses a bundle it cannot load
        env.update({"HOME": self.home, "AWS_ACCESS_KEY_ID": ACCESS_KEY,
                    "AWS_SECRET_ACCESS_KEY": self.secret, "AWS_DEFAULT_REGION": REGION,
                    "AWS_REGION": REGION, "AWS_EC2_METADATA_DISABLED": "true",
                    "AWS_CONFIG_FILE": os.path.join(self.home, "aws-config"),
                    "AWS_SHARED_CREDENTIALS_FILE": os.path.join(self.home, "aws-credentials")})
        return env

    def stored(self, key):
        return os.path.join(self.uploads, key)

    def leftover_parts(self):
        """Part files still in the chunk area (an upload's parts after its end must be gone)."""
        found = []
        area = os.path.join(self.uploads, ".chunks")
        for top, _, files in os.walk(area):
            found += [os.path.join(top, f) for f in files if f.startswith("part_")
                      and "..retired." not in top and "..claim." not in top]
        return found

    def stop(self):
        if self.process.poll() is not None:  # it ended under the test: say how
            print(f"ferrobin ended with {self.process.returncode}:\n{self.server_log()[-3000:]}",
                  file=sys.stderr)
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
        self.log.close()
        shutil.rmtree(self.work, ignore_errors=True)


class ServerTestCase(unittest.TestCase):
    """Tests against one server for the whole class, with a folder `files` for their sources."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server()
        cls.files = os.path.join(cls.server.work, "files")
        os.makedirs(cls.files)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def assertStored(self, key, path):
        self.assertEqual(sha256_of(self.server.stored(key)), sha256_of(path), key)
