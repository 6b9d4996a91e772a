#!/usr/bin/python3
# s3cmd (Debian's) against the S3 front of the real binary: put whole and in 5 MiB parts (s3cmd
# compares each ETag with its own MD5 of what it sent, and fails on a difference), del, and a
# wrong secret. Every stored file is compared byte for byte.
#
#   FERROBIN_BIN=build-test/ferrobin tests/s3clients/s3cmd_test.py
import os, subprocess, sys, unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import md5_of, ServerTestCase, ACCESS_KEY, BUCKET, REGION, Server, make_file, sha256_of, skip

S3CMD = "/usr/bin/s3cmd"
if not os.access(S3CMD, os.X_OK):
    skip("s3cmd is not installed")

MiB = 1 << 20


class S3cmd(ServerTestCase):

    def s3cmd(self, *args, secret=None, check=True):
        host = f"127.0.0.1:{self.server.s3_port}"
        config = os.path.join(self.server.home, "s3cfg")
        with open(config, "w") as f:  # path-style: the bucket is not in host_bucket
            f.write(f"""[default]
access_key = {ACCESS_KEY}
secret_key = {secret or self.server.secret}
host_base = {host}
host_bucket = {host}
bucket_location = {REGION}
use_https = False
signature_v2 = False
""")
        run = subprocess.run([S3CMD, "-c", config, *args], capture_output=True, text=True,
                             timeout=240, env=self.server.client_env())
        if check:
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        return run

    def test_put_whole_and_multipart_then_del(self):
        small = make_file(os.path.join(self.files, "small"), 2000, seed=8)
        large = make_file(os.path.join(self.files, "large"), 12 * MiB + 1, seed=9)
        self.s3cmd("put", small, f"s3://{BUCKET}/s3cmd/small.bin")
        run = self.s3cmd("put", "--multipart-chunk-size-mb=5", large,
                         f"s3://{BUCKET}/s3cmd/large.bin")
        self.assertNotIn("MD5 Sums don't match", run.stdout + run.stderr)
        self.assertIn("partNumber=3&", self.server.server_log())  # in three parts
        # s3cmd keeps its own MD5 of a multipart upload in the metadata, and info shows it.
        info = self.s3cmd("info", f"s3://{BUCKET}/s3cmd/large.bin").stdout
        self.assertRegex(info, r"MD5 sum:\s+" + md5_of(large))
        for key, path in (("s3cmd/small.bin", small), ("s3cmd/large.bin", large)):
            self.assertEqual(sha256_of(self.server.stored(key)), sha256_of(path), key)
        self.assertEqual(self.server.leftover_parts(), [])
        self.s3cmd("del", f"s3://{BUCKET}/s3cmd/small.bin")
        self.assertFalse(os.path.exists(self.server.stored("s3cmd/small.bin")))

    def test_wrong_secret_is_refused(self):
        source = make_file(os.path.join(self.files, "refused"), 10, seed=10)
        run = self.s3cmd("put", source, f"s3://{BUCKET}/s3cmd/refused.bin",
                         secret="wrong-secret-wrong-secret", check=False)
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("SignatureDoesNotMatch", run.stdout + run.stderr)
        self.assertFalse(os.path.exists(self.server.stored("s3cmd/refused.bin")))


if __name__ == "__main__":
    unittest.main()
