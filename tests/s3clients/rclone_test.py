#!/usr/bin/python3
# rclone (Debian's) against the S3 front of the real binary: copyto of a small file and of a
# 30 MiB one in 5 MiB parts (rclone compares the ETag with its own MD5 of a single upload, and
# heads the object afterwards); copy of a folder of 200 small files and a 100 MiB one, then a
# second copy that finds everything there by the listing, and check. Every stored file is
# compared byte for byte.
#
#   FERROBIN_BIN=build-test/ferrobin tests/s3clients/rclone_test.py
import os, subprocess, sys, unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import make_folder, ACCESS_KEY, BUCKET, REGION, ServerTestCase, make_file, skip

RCLONE = "/usr/bin/rclone"
if not os.access(RCLONE, os.X_OK):
    skip("rclone is not installed")

MiB = 1 << 20


class Rclone(ServerTestCase):
    def rclone(self, *args):
        env = self.server.client_env()
        remote = {"TYPE": "s3", "PROVIDER": "Other", "ACCESS_KEY_ID": ACCESS_KEY,
                  "SECRET_ACCESS_KEY": self.server.secret, "ENDPOINT": self.server.endpoint,
                  "REGION": REGION, "FORCE_PATH_STYLE": "true"}
        env.update({"RCLONE_CONFIG_FERROBIN_" + k: v for k, v in remote.items()})
        env["RCLONE_CONFIG"] = os.path.join(self.server.home, "rclone.conf")
        run = subprocess.run([RCLONE, *args], env=env, capture_output=True, text=True,
                             timeout=240)
        self.assertEqual(run.returncode, 0, run.stderr)
        return run

    def test_copyto_whole_and_in_parts(self):
        cases = [("small", 1500, "rc/small.bin"), ("large", 30 * MiB, "rc/large.bin")]
        for name, size, key in cases:
            source = make_file(os.path.join(self.files, name), size, seed=size)
            self.rclone("copyto", "--s3-upload-cutoff", "10M", "--s3-chunk-size", "5M", source,
                        f"ferrobin:{BUCKET}/{key}")
            self.assertStored(key, source)
        self.assertEqual(self.server.leftover_parts(), [])

    def test_copy_of_a_folder_then_nothing_left_to_copy(self):
        folder = make_folder(os.path.join(self.files, "folder"))
        self.rclone("copy", folder, f"ferrobin:{BUCKET}/synced")
        for top, _, names in os.walk(folder):
            for name in names:
                source = os.path.join(top, name)
                self.assertStored("synced/" + os.path.relpath(source, folder), source)
        # A second copy finds everything there by the listing and sends nothing.
        again = self.rclone("copy", "-v", "--stats-one-line", folder, f"ferrobin:{BUCKET}/synced")
        self.assertNotIn("Copied", again.stderr)
        self.rclone("check", "--size-only", folder, f"ferrobin:{BUCKET}/synced")
        self.assertEqual(self.server.leftover_parts(), [])


if __name__ == "__main__":
    unittest.main()
