// The JavaScript SDK's uploads as an application makes them: PutObject of a buffer and of a
// stream (an aws-chunked body with a CRC32 trailer), and lib-storage's Upload of a stream in
// parts. Prints one JSON line per upload (the key and what the SDK answered), then the payload
// modes the SDK signed with (x-amz-content-sha256). Usage:
//   node upload.mjs <endpoint> <access key> <secret> <bucket> <dir of files>
import { S3Client, PutObjectCommand } from "@aws-sdk/client-s3";
import { Upload } from "@aws-sdk/lib-storage";
import { createReadStream, readFileSync } from "node:fs";
import { join } from "node:path";

const [endpoint, accessKeyId, secretAccessKey, bucket, dir] = process.argv.slice(2);
const client = new S3Client({
  endpoint,
  region: "us-east-1",
  forcePathStyle: true,
  credentials: { accessKeyId, secretAccessKey },
});

const modes = new Set();
client.middlewareStack.add(
  (next) => async (args) => {
    modes.add(args.request.headers["x-amz-content-sha256"]);
    return next(args);
  },
  { step: "finalizeRequest", name: "recordPayloadMode" },
);

const put = await client.send(new PutObjectCommand({
  Bucket: bucket, Key: "js/small.bin", Body: readFileSync(join(dir, "small")),
}));
console.log(JSON.stringify({ key: "js/small.bin", etag: put.ETag, crc32: put.ChecksumCRC32 }));

const streamed = await client.send(new PutObjectCommand({
  Bucket: bucket, Key: "js/streamed.bin", Body: createReadStream(join(dir, "small")),
  ContentLength: readFileSync(join(dir, "small")).length,
}));
console.log(JSON.stringify({ key: "js/streamed.bin", etag: streamed.ETag,
                             crc32: streamed.ChecksumCRC32 }));

const upload = new Upload({
  client,
  params: { Bucket: bucket, Key: "js/stream.bin", Body: createReadStream(join(dir, "stream")) },
  partSize: 5 * 1024 * 1024,
  queueSize: 3,
});
const done = await upload.done();
console.log(JSON.stringify({ key: "js/stream.bin", etag: done.ETag }));
console.log(JSON.stringify({ modes: [...modes] }));
