#!/usr/bin/python3
# rclone (Debian's) against the S3 front of the real binary: copyto of a small file and of a
# 30 MiB one in 5 MiB parts (rclone compares the ETag with its own MD5 of a single upload, and
# heads the object afterwards). Every stored file is compared byte for byte.
#
#   FERROBIN_BIN=build-test/ferrobin tests/s3clients/rclone_test.py
import os, subprocess, sys, unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ACCESS_KEY, BUCKET, REGION, Server, make_file, sha256_of, skip

RCLONE = "/usr/bin/rclone"
if not os.access(RCLONE, os.X_OK):
    skip("rclone is not installed")

MiB = 1 << 20


class Rclone(unittest.TestCase):
    def test_copyto_whole_and_in_parts(self):
        server = Server()
        try:
            env = server.client_env()
            remote = {"TYPE": "s3", "PROVIDER": "Other", "ACCESS_KEY_ID": ACCESS_KEY,
                      "SECRET_ACCESS_KEY": server.secret, "ENDPOINT": server.endpoint,
                      "REGION": REGION, "FORCE_PATH_STYLE": "true"}
            env.update({"RCLONE_CONFIG_FERROBIN_" + k: v for k, v in remote.items()})
            env["RCLONE_CONFIG"] = os.path.join(server.home, "rclone.conf")
            files = os.path.join(server.work, "files")
            os.makedirs(files)
            cases = [("small", 1500, "rc/small.bin"), ("large", 30 * MiB, "rc/large.bin")]
            for name, size, key in cases:
                source = make_file(os.path.join(files, name), size, seed=size)
                run = subprocess.run([RCLONE, "copyto", "--s3-upload-cutoff", "10M",
                                      "--s3-chunk-size", "5M", source,
                                      f"ferrobin:{BUCKET}/{key}"],
                                     env=env, capture_output=True, text=True, timeout=240)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(sha256_of(server.stored(key)), sha256_of(source), key)
            self.assertEqual(server.leftover_parts(), [])
        finally:
            server.stop()


if __name__ == "__main__":
    unittest.main()
