#!/usr/bin/python3
# boto3 (Debian's python3-boto3) against the S3 front of the real binary: upload_file whole and in
# parts, put_object with a checksum algorithm, the multipart operations one by one, head, delete,
# and the refusals as boto3 shows them. Every stored file is compared byte for byte.
#
#   FERROBIN_BIN=build-test/ferrobin tests/s3clients/boto3_test.py
import os, sys, unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ServerTestCase, ACCESS_KEY, BUCKET, REGION, Server, make_file, sha256_of, skip

try:
    import boto3
    from boto3.s3.transfer import TransferConfig
    from botocore.config import Config
    from botocore.exceptions import ClientError
except ImportError:
    skip("python3-boto3 is not installed")

MiB = 1 << 20


class Boto3(ServerTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.s3 = cls.client(cls.server.secret)

    @classmethod
    def client(cls, secret, key_id=ACCESS_KEY, **config):
        return boto3.client("s3", endpoint_url=cls.server.endpoint, region_name=REGION,
                            aws_access_key_id=key_id, aws_secret_access_key=secret,
                            config=Config(s3={"addressing_style": "path"}, **config))

    def test_upload_file_whole_and_in_parts(self):
        small = make_file(os.path.join(self.files, "small"), 1024, seed=1)
        large = make_file(os.path.join(self.files, "large"), 21 * MiB + 5, seed=2)
        parted = TransferConfig(multipart_threshold=8 * MiB, multipart_chunksize=5 * MiB)
        meta = {"ExtraArgs": {"Metadata": {"mtime": "1797552827.5", "owner": "Ada"}}}
        self.s3.upload_file(small, BUCKET, "b3/small.bin", **meta)
        self.s3.upload_file(large, BUCKET, "b3/dir/large.bin", Config=parted, **meta)
        self.assertStored("b3/small.bin", small)
        self.assertStored("b3/dir/large.bin", large)
        head = self.s3.head_object(Bucket=BUCKET, Key="b3/dir/large.bin")
        self.assertEqual(head["ContentLength"], 21 * MiB + 5)
        self.assertRegex(head["ETag"], r'^"[0-9a-f]{32}-5"$')  # five parts
        for key in ("b3/small.bin", "b3/dir/large.bin"):  # whole and merged, the metadata kept
            self.assertEqual(self.s3.head_object(Bucket=BUCKET, Key=key)["Metadata"],
                             {"mtime": "1797552827.5", "owner": "Ada"})
        self.assertEqual(self.server.leftover_parts(), [])

    def test_put_object_with_checksums(self):
        body = os.urandom(300 * 1024)
        for algorithm in ("CRC32", "CRC32C", "SHA1", "SHA256"):
            with self.subTest(algorithm=algorithm):
                key = f"b3/sum-{algorithm}.bin"
                answer = self.s3.put_object(Bucket=BUCKET, Key=key, Body=body,
                                            ChecksumAlgorithm=algorithm)
                self.assertIn("Checksum" + algorithm, answer)
                with open(self.server.stored(key), "rb") as f:
                    self.assertEqual(f.read(), body)

    def test_multipart_operations(self):
        key = "b3/steps.bin"
        created = self.s3.create_multipart_upload(Bucket=BUCKET, Key=key,
                                                  ChecksumAlgorithm="CRC32C")
        upload_id = created["UploadId"]
        listed = self.s3.list_multipart_uploads(Bucket=BUCKET, Prefix="b3/")
        self.assertIn(upload_id, [u["UploadId"] for u in listed.get("Uploads", [])])
        pieces = [os.urandom(5 * MiB), os.urandom(5 * MiB), os.urandom(1234)]
        etags = []
        for number, piece in enumerate(pieces, 1):
            answer = self.s3.upload_part(Bucket=BUCKET, Key=key, UploadId=upload_id,
                                         PartNumber=number, Body=piece,
                                         ChecksumAlgorithm="CRC32C")
            etags.append(answer["ETag"])
        # An extra part that the completion leaves out.
        self.s3.upload_part(Bucket=BUCKET, Key=key, UploadId=upload_id, PartNumber=9, Body=b"x")
        parts = self.s3.list_parts(Bucket=BUCKET, Key=key, UploadId=upload_id, MaxParts=2)
        self.assertTrue(parts["IsTruncated"])
        self.assertEqual([p["PartNumber"] for p in parts["Parts"]], [1, 2])
        self.assertEqual([p["ETag"] for p in parts["Parts"]], etags[:2])
        rest = self.s3.list_parts(Bucket=BUCKET, Key=key, UploadId=upload_id,
                                  PartNumberMarker=parts["NextPartNumberMarker"])
        self.assertEqual([p["PartNumber"] for p in rest["Parts"]], [3, 9])

        listed = [{"PartNumber": n, "ETag": e} for n, e in enumerate(etags, 1)]
        with self.assertRaises(ClientError) as refused:  # out of order
            self.s3.complete_multipart_upload(Bucket=BUCKET, Key=key, UploadId=upload_id,
                                              MultipartUpload={"Parts": listed[::-1]})
        self.assertEqual(refused.exception.response["Error"]["Code"], "InvalidPartOrder")
        wrong = [dict(listed[0], ETag='"' + "0" * 32 + '"')] + listed[1:]
        with self.assertRaises(ClientError) as refused:  # an ETag the part does not have
            self.s3.complete_multipart_upload(Bucket=BUCKET, Key=key, UploadId=upload_id,
                                              MultipartUpload={"Parts": wrong})
        self.assertEqual(refused.exception.response["Error"]["Code"], "InvalidPart")

        done = self.s3.complete_multipart_upload(Bucket=BUCKET, Key=key, UploadId=upload_id,
                                                 MultipartUpload={"Parts": listed})
        self.assertRegex(done["ETag"], r'^"[0-9a-f]{32}-3"$')
        self.assertTrue(done["ChecksumCRC32C"].endswith("-3"))  # composite by default
        with open(self.server.stored(key), "rb") as f:
            self.assertEqual(f.read(), b"".join(pieces))
        self.assertEqual(self.s3.head_object(Bucket=BUCKET, Key=key)["ETag"], done["ETag"])
        with self.assertRaises(ClientError) as gone:
            self.s3.list_parts(Bucket=BUCKET, Key=key, UploadId=upload_id)
        self.assertEqual(gone.exception.response["Error"]["Code"], "NoSuchUpload")

    def test_full_object_crc_is_composed_from_the_parts(self):
        import base64, zlib
        key = "b3/full.bin"
        client = self.client(self.server.secret)

        def full_object(request, **_):  # this boto3 predates the ChecksumType parameter
            request.headers["x-amz-checksum-type"] = "FULL_OBJECT"
        client.meta.events.register("before-sign.s3.CreateMultipartUpload", full_object)
        upload_id = client.create_multipart_upload(Bucket=BUCKET, Key=key,
                                                   ChecksumAlgorithm="CRC32")["UploadId"]
        pieces = [os.urandom(5 * MiB + 7), os.urandom(333)]
        listed = []
        for number, piece in enumerate(pieces, 1):
            etag = client.upload_part(Bucket=BUCKET, Key=key, UploadId=upload_id,
                                      PartNumber=number, Body=piece,
                                      ChecksumAlgorithm="CRC32")["ETag"]
            listed.append({"PartNumber": number, "ETag": etag})
        done = client.complete_multipart_upload(Bucket=BUCKET, Key=key, UploadId=upload_id,
                                                MultipartUpload={"Parts": listed})
        whole = zlib.crc32(b"".join(pieces)).to_bytes(4, "big")
        self.assertEqual(done["ChecksumCRC32"], base64.b64encode(whole).decode())

    def test_abort_removes_the_parts(self):
        key = "b3/aborted.bin"
        upload_id = self.s3.create_multipart_upload(Bucket=BUCKET, Key=key)["UploadId"]
        self.s3.upload_part(Bucket=BUCKET, Key=key, UploadId=upload_id, PartNumber=1,
                            Body=b"a" * 1000)
        self.s3.abort_multipart_upload(Bucket=BUCKET, Key=key, UploadId=upload_id)
        self.assertEqual(self.server.leftover_parts(), [])
        self.assertFalse(os.path.exists(self.server.stored(key)))
        with self.assertRaises(ClientError) as gone:
            self.s3.upload_part(Bucket=BUCKET, Key=key, UploadId=upload_id, PartNumber=2,
                                Body=b"b")
        self.assertEqual(gone.exception.response["Error"]["Code"], "NoSuchUpload")

    def test_delete_one_and_many(self):
        for name in ("a", "b", "c"):
            self.s3.put_object(Bucket=BUCKET, Key=f"b3/del/{name}", Body=name.encode())
        self.s3.delete_object(Bucket=BUCKET, Key="b3/del/a")
        self.s3.delete_object(Bucket=BUCKET, Key="b3/del/never-there")  # no error, as S3 has it
        answer = self.s3.delete_objects(Bucket=BUCKET, Delete={"Objects": [
            {"Key": "b3/del/b"}, {"Key": "b3/del/c"}, {"Key": "../escape"}]})
        self.assertEqual(sorted(d["Key"] for d in answer["Deleted"]), ["b3/del/b", "b3/del/c"])
        self.assertEqual([e["Key"] for e in answer["Errors"]], ["../escape"])
        self.assertEqual(os.listdir(self.server.stored("b3/del")), [])
        with self.assertRaises(ClientError) as missing:
            self.s3.head_object(Bucket=BUCKET, Key="b3/del/a")
        self.assertEqual(missing.exception.response["Error"]["Code"], "404")

    def test_head_of_a_file_stored_natively(self):
        os.makedirs(self.server.stored("native"), exist_ok=True)
        with open(self.server.stored("native/f.txt"), "wb") as f:
            f.write(b"hello")
        head = self.s3.head_object(Bucket=BUCKET, Key="native/f.txt")
        self.assertEqual(head["ETag"], '"5d41402abc4b2a76b9719d911017c592"')  # MD5 of "hello"
        self.assertEqual(head["ContentLength"], 5)
        os.mkfifo(self.server.stored("native/pipe"))  # no object, and nothing waits on it
        with self.assertRaises(ClientError) as missing:
            self.s3.head_object(Bucket=BUCKET, Key="native/pipe")
        self.assertEqual(missing.exception.response["Error"]["Code"], "404")

    def test_refusals(self):
        cases = [
            ("wrong secret", self.client("not-the-secret-at-all"), "SignatureDoesNotMatch"),
            ("unknown key id", self.client(self.server.secret, key_id="AKIDNOBODY"),
             "InvalidAccessKeyId"),
        ]
        for name, client, code in cases:
            with self.subTest(name):
                with self.assertRaises(ClientError) as refused:
                    client.put_object(Bucket=BUCKET, Key="b3/refused.bin", Body=b"x")
                self.assertEqual(refused.exception.response["Error"]["Code"], code)
        self.assertFalse(os.path.exists(self.server.stored("b3/refused.bin")))
        with self.assertRaises(ClientError) as bad:  # a checksum the body does not have
            self.s3.put_object(Bucket=BUCKET, Key="b3/refused.bin", Body=b"abc",
                               ChecksumCRC32="AAAAAA==")
        self.assertEqual(bad.exception.response["Error"]["Code"], "BadDigest")
        with self.assertRaises(ClientError) as bad:
            self.s3.put_object(Bucket=BUCKET, Key="b3/refused.bin", Body=b"abc",
                               ContentMD5="AAAAAAAAAAAAAAAAAAAAAA==")
        self.assertEqual(bad.exception.response["Error"]["Code"], "BadDigest")
        self.assertFalse(os.path.exists(self.server.stored("b3/refused.bin")))
        with self.assertRaises(ClientError) as unsupported:
            self.s3.get_object(Bucket=BUCKET, Key="b3/small.bin")
        self.assertEqual(unsupported.exception.response["Error"]["Code"], "NotImplemented")

    def test_listing_pages_in_key_order(self):
        # 2,500 files written straight into the upload directory (as the native routes store
        # them): listed in S3's order, their ETags taken on the way.
        expected = []
        for i in range(2500):
            key = f"many/{i % 7}/{'a b+c' if i % 50 == 0 else 'f'}-{i:05d}"
            os.makedirs(os.path.dirname(self.server.stored(key)), exist_ok=True)
            with open(self.server.stored(key), "wb") as f:
                f.write(b"x" * (i % 13))
            expected.append(key)
        expected.sort(key=lambda k: k.encode())
        # What is no regular file is no object: a link and a pipe among them.
        os.symlink(self.server.stored("many/3/f-00010"), self.server.stored("many/3/g-link"))
        os.mkfifo(self.server.stored("many/4/g-pipe"))
        pages = self.s3.get_paginator("list_objects_v2").paginate(
            Bucket=BUCKET, Prefix="many/", PaginationConfig={"PageSize": 1000})
        listed, sizes, etags, page_count = [], {}, {}, 0
        for page in pages:
            page_count += 1
            for item in page.get("Contents", []):
                listed.append(item["Key"])
                sizes[item["Key"]] = item["Size"]
                etags[item["Key"]] = item["ETag"]
        self.assertEqual(page_count, 3)
        none = self.s3.list_objects_v2(Bucket=BUCKET, Prefix="many/", MaxKeys=0)
        self.assertEqual((none["KeyCount"], none["IsTruncated"]), (0, False))
        self.assertEqual(listed, expected)
        md5 = __import__("hashlib").md5
        for key in listed:
            length = int(key[-5:]) % 13
            self.assertEqual((sizes[key], etags[key]),
                             (length, f'"{md5(b"x" * length).hexdigest()}"'))
        folded = self.s3.list_objects_v2(Bucket=BUCKET, Prefix="many/", Delimiter="/")
        self.assertEqual([p["Prefix"] for p in folded["CommonPrefixes"]],
                         [f"many/{d}/" for d in range(7)])
        self.assertNotIn("Contents", folded)
        # The first version, as rclone falls back to it, with its marker.
        v1 = self.s3.list_objects(Bucket=BUCKET, Prefix="many/", Marker=expected[1000],
                                  MaxKeys=5)
        self.assertEqual([c["Key"] for c in v1["Contents"]], expected[1001:1006])
        self.assertTrue(v1["IsTruncated"])
        # The chunk area is never listed, nor is anything outside the prefix.
        everything = self.s3.get_paginator("list_objects_v2").paginate(Bucket=BUCKET)
        keys = [c["Key"] for page in everything for c in page.get("Contents", [])]
        self.assertFalse([k for k in keys if k.startswith(".chunks")])
        head = self.s3.head_object(Bucket=BUCKET, Key="many/3/f-00010")
        self.assertEqual(head["ETag"], f'"{md5(b"x" * 10).hexdigest()}"')

    def test_a_skewed_clock_is_refused(self):
        import datetime, unittest.mock
        import botocore.auth

        real = datetime.datetime

        class Late(real):  # the client's clock, 20 minutes behind
            @classmethod
            def utcnow(cls):
                return real.utcnow() - datetime.timedelta(minutes=20)

        with unittest.mock.patch.object(botocore.auth.datetime, "datetime", Late):
            with self.assertRaises(ClientError) as refused:
                self.client(self.server.secret).put_object(Bucket=BUCKET, Key="b3/late.bin",
                                                           Body=b"x")
        self.assertEqual(refused.exception.response["Error"]["Code"], "RequestTimeTooSkewed")
        self.assertFalse(os.path.exists(self.server.stored("b3/late.bin")))

    def test_presigned_put(self):
        import urllib.request
        s3v4 = self.client(self.server.secret, signature_version="s3v4")
        url = s3v4.generate_presigned_url("put_object", Params={"Bucket": BUCKET,
                                                                   "Key": "b3/presigned.bin"},
                                             ExpiresIn=60)
        urllib.request.urlopen(urllib.request.Request(url, data=b"signed", method="PUT"))
        with open(self.server.stored("b3/presigned.bin"), "rb") as f:
            self.assertEqual(f.read(), b"signed")
        expired = s3v4.generate_presigned_url("put_object", Params={"Bucket": BUCKET,
                                                                       "Key": "b3/late.bin"},
                                                 ExpiresIn=1)
        import time
        time.sleep(2)
        with self.assertRaises(urllib.error.HTTPError) as late:
            urllib.request.urlopen(urllib.request.Request(expired, data=b"x", method="PUT"))
        self.assertEqual(late.exception.code, 403)
        self.assertIn(b"<Code>AccessDenied</Code>", late.exception.read())


if __name__ == "__main__":
    unittest.main()
