#!/usr/bin/python3
# The JavaScript SDK (@aws-sdk/client-s3 and @aws-sdk/lib-storage, pinned in node/package-lock.json
# and installed there by `npm ci` on first run) against the S3 front of the real binary: PutObject
# of a buffer and of a stream (aws-chunked with a CRC32 trailer) and lib-storage's Upload of a
# 30 MiB stream in parts. Every stored file is compared byte for byte.
#
#   FERROBIN_BIN=build-test/ferrobin tests/s3clients/jssdk_test.py
import base64, json, os, shutil, subprocess, sys, unittest, zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ACCESS_KEY, BUCKET, Server, make_file, sha256_of, skip

NODE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "node")
if not (shutil.which("node") and shutil.which("npm")):
    skip("node or npm is not installed")
if not os.path.isdir(os.path.join(NODE_DIR, "node_modules", "@aws-sdk", "lib-storage")):
    installed = subprocess.run(["npm", "ci", "--no-audit", "--no-fund"], cwd=NODE_DIR,
                               capture_output=True, text=True, timeout=600)
    if installed.returncode != 0:
        sys.exit("npm ci failed: " + installed.stderr)

MiB = 1 << 20


class JsSdk(unittest.TestCase):
    def test_put_object_and_upload_of_a_stream(self):
        server = Server()
        try:
            files = os.path.join(server.work, "files")
            os.makedirs(files)
            small = make_file(os.path.join(files, "small"), 3000, seed=11)
            stream = make_file(os.path.join(files, "stream"), 30 * MiB, seed=12)
            run = subprocess.run(["node", os.path.join(NODE_DIR, "upload.mjs"), server.endpoint,
                                  ACCESS_KEY, server.secret, BUCKET, files],
                                 capture_output=True, text=True, timeout=240)
            self.assertEqual(run.returncode, 0, run.stderr)
            lines = [json.loads(line) for line in run.stdout.splitlines()]
            answers = {line["key"]: line for line in lines if "key" in line}
            with open(small, "rb") as f:
                crc = base64.b64encode(zlib.crc32(f.read()).to_bytes(4, "big")).decode()
            for key in ("js/small.bin", "js/streamed.bin"):
                self.assertEqual(sha256_of(server.stored(key)), sha256_of(small), key)
                self.assertEqual(answers[key]["crc32"], crc, key)
            self.assertEqual(sha256_of(server.stored("js/stream.bin")), sha256_of(stream))
            self.assertTrue(answers["js/stream.bin"]["etag"].endswith('-6"'))
            self.assertIn("STREAMING-UNSIGNED-PAYLOAD-TRAILER", lines[-1]["modes"])
            self.assertEqual(server.leftover_parts(), [])
        finally:
            server.stop()


if __name__ == "__main__":
    unittest.main()
