#!/usr/bin/python3
# aws-cli (Debian's awscli, /usr/bin/aws) against the S3 front of the real binary: `aws s3 cp`
# whole and with its default multipart threshold, `aws s3 rm`, CRC checksums, and the
# s3api operations a user reaches for (head-object, list-parts, abort, delete-objects), and
# `aws s3 sync` of a folder twice (the second finds everything there and sends nothing).
# Every stored file is compared byte for byte.
#
#   FERROBIN_BIN=build-test/ferrobin tests/s3clients/awscli_test.py
import json, os, subprocess, sys, unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import make_folder, ServerTestCase, BUCKET, Server, make_file, sha256_of, skip

AWS = "/usr/bin/aws"  # Debian's; another aws earlier on PATH may be another major version
if not os.access(AWS, os.X_OK):
    skip("awscli is not installed")

MiB = 1 << 20


class AwsCli(ServerTestCase):

    def aws(self, *args, secret=None, check=True):
        env = self.server.client_env()
        if secret:
            env["AWS_SECRET_ACCESS_KEY"] = secret
        run = subprocess.run([AWS, "--endpoint-url", self.server.endpoint, *args], env=env,
                             capture_output=True, text=True, timeout=240)
        if check:
            self.assertEqual(run.returncode, 0, run.stderr)
        return run

    def api(self, *args):
        return json.loads(self.aws("s3api", *args, "--output", "json").stdout or "{}")

    def test_cp_whole_and_multipart_then_rm(self):
        small = make_file(os.path.join(self.files, "small"), 1024, seed=3)
        large = make_file(os.path.join(self.files, "large"), 64 * MiB, seed=4)
        self.aws("s3", "cp", small, f"s3://{BUCKET}/cli/small.bin")
        self.aws("s3", "cp", large, f"s3://{BUCKET}/cli/large.bin")  # 8 MiB parts by default
        self.assertStored("cli/small.bin", small)
        self.assertStored("cli/large.bin", large)
        head = self.api("head-object", "--bucket", BUCKET, "--key", "cli/large.bin")
        self.assertEqual(head["ContentLength"], 64 * MiB)
        self.assertTrue(head["ETag"].endswith('-8"'), head["ETag"])
        self.assertEqual(self.server.leftover_parts(), [])
        self.aws("s3", "rm", f"s3://{BUCKET}/cli/small.bin")
        self.assertFalse(os.path.exists(self.server.stored("cli/small.bin")))

    def test_checksum_algorithms(self):
        # (`aws s3 cp` of this aws-cli has no --checksum-algorithm; s3api's operations have.)
        source = make_file(os.path.join(self.files, "summed"), 6 * MiB + 3, seed=5)
        for algorithm in ("CRC32C", "CRC32"):
            with self.subTest(algorithm=algorithm):
                key = f"cli/summed-{algorithm}.bin"
                put = self.api("put-object", "--bucket", BUCKET, "--key", key, "--body", source,
                               "--checksum-algorithm", algorithm)
                self.assertIn("Checksum" + algorithm, put)
                self.assertStored(key, source)
                key = f"cli/parted-{algorithm}.bin"
                upload_id = self.api("create-multipart-upload", "--bucket", BUCKET, "--key", key,
                                     "--checksum-algorithm", algorithm)["UploadId"]
                part = self.api("upload-part", "--bucket", BUCKET, "--key", key, "--upload-id",
                                upload_id, "--part-number", "1", "--body", source,
                                "--checksum-algorithm", algorithm)
                listed = {"Parts": [{"PartNumber": 1, "ETag": part["ETag"],
                                     "Checksum" + algorithm: part["Checksum" + algorithm]}]}
                done = self.api("complete-multipart-upload", "--bucket", BUCKET, "--key", key,
                                "--upload-id", upload_id, "--multipart-upload",
                                json.dumps(listed))
                self.assertTrue(done["Checksum" + algorithm].endswith("-1"))
                self.assertStored(key, source)

    def test_list_parts_abort_and_delete_objects(self):
        key = "cli/abandoned.bin"
        upload_id = self.api("create-multipart-upload", "--bucket", BUCKET, "--key",
                             key)["UploadId"]
        part = make_file(os.path.join(self.files, "part"), 5 * MiB, seed=6)
        self.api("upload-part", "--bucket", BUCKET, "--key", key, "--upload-id", upload_id,
                 "--part-number", "1", "--body", part)
        parts = self.api("list-parts", "--bucket", BUCKET, "--key", key, "--upload-id",
                         upload_id)
        self.assertEqual([(p["PartNumber"], p["Size"]) for p in parts["Parts"]], [(1, 5 * MiB)])
        self.api("abort-multipart-upload", "--bucket", BUCKET, "--key", key, "--upload-id",
                 upload_id)
        self.assertEqual(self.server.leftover_parts(), [])
        listed = self.api("list-multipart-uploads", "--bucket", BUCKET)
        self.assertNotIn(upload_id, [u["UploadId"] for u in listed.get("Uploads", [])])

        for name in ("x", "y"):
            self.aws("s3", "cp", part, f"s3://{BUCKET}/cli/batch/{name}")
        deleted = self.api("delete-objects", "--bucket", BUCKET, "--delete",
                           '{"Objects":[{"Key":"cli/batch/x"},{"Key":"cli/batch/y"}]}')
        self.assertEqual(sorted(d["Key"] for d in deleted["Deleted"]),
                         ["cli/batch/x", "cli/batch/y"])
        self.assertEqual(os.listdir(self.server.stored("cli/batch")), [])

    def test_sync_then_nothing_left_to_sync(self):
        folder = make_folder(os.path.join(self.files, "folder"))
        self.aws("s3", "sync", folder, f"s3://{BUCKET}/synced")
        for top, _, names in os.walk(folder):
            for name in names:
                source = os.path.join(top, name)
                self.assertStored("synced/" + os.path.relpath(source, folder), source)
        again = self.aws("s3", "sync", folder, f"s3://{BUCKET}/synced")
        self.assertEqual(again.stdout.strip(), "")  # nothing uploaded
        self.assertEqual(self.server.leftover_parts(), [])

    def test_wrong_secret_is_refused(self):
        source = make_file(os.path.join(self.files, "refused"), 10, seed=7)
        run = self.aws("s3", "cp", source, f"s3://{BUCKET}/cli/refused.bin",
                       secret="wrong-secret-wrong-secret", check=False)
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("SignatureDoesNotMatch", run.stderr)
        self.assertFalse(os.path.exists(self.server.stored("cli/refused.bin")))


if __name__ == "__main__":
    unittest.main()
