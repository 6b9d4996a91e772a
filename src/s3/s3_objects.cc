/*
 * Stores, describes and deletes whole S3 objects, one at a time or, for deletion, in a batch. Each
 * key is turned into a path by objectPath, and a refused key stops there before a file is touched.
 * Puts stream the body through storeS3Body, while HEAD and the deletes do their file work inside
 * runBlocking. Deletion events are raised only when a file was really removed, although S3 clients
 * are told of success either way.
 */
#include <cerrno>

#include "admission/name_rules.h"
#include "base/blocking.h"
#include "base/log_text.h"
#include "base/percent.h"
#include "base/process_log.h"
#include "base/sha256.h"
#include "notify/request_events.h"
#include "s3/s3_bodies.h"
#include "s3/s3_body.h"
#include "s3/s3_operations.h"
#include "store/fs_calls.h"
#include "store/kept_digest.h"

namespace ferrobin {

namespace {

// The file an object's key names: none for a key the store refuses (the chunk area's among them,
// when it is private).
Result<std::string> objectPath(const Config& config, const std::string& key) {
  auto path = safePath(config.Upload.Dir, key);
  if (!path) return path;
  if (auto r = checkChunkAreaKey(key, config.Upload.PrivateChunkArea); !r) return r.error();
  return path;
}

// Deletes the object at `path`: whether a file was there. No file there (or a directory) is no
// error, as S3 has it.
Result<bool> deleteObjectAt(const std::string& path) {
  auto kind = statPath(path);
  if (!kind) return kind.error();
  // A missing path and a directory both end here, so a directory named by a key is left alone.
  if (*kind != PathKind::kFile) return false;
  auto removed = removeFile(path);
  // The file can vanish between the look and the removal. Whoever removed it did the deleting, so
  // this call reports false and causes no second event.
  if (!removed && removed.error().code == ENOENT) return false;
  if (!removed) return removed.error();
  return true;
}

}  // namespace

Task<void> putObject(S3Call& call) {
  const Config& config = call.config;
  const std::string& key = call.address.key;
  auto target = objectPath(config, key);
  if (target) {
    // The format rule is applied only when storing. HEAD and delete leave it out, so objects
    // stored before the allowed formats changed can still be reached and removed.
    if (auto r = validateFormat(key, config.Upload.AllowedFormats); !r) target = r.error();
  }
  if (!target) co_return co_await call.fail(400, "InvalidArgument", target.error().message);
  // Checked before the body is read, so oversized metadata is refused without storing anything.
  auto metadata = requestMetadata(call.ex);
  if (!metadata) co_return co_await call.fail(400, "MetadataTooLarge", metadata.error().message);
  // Named, not a temporary in the co_await: g++ 12 destroys such an argument twice.
  BodyTarget to = keptFileTarget(*target, temporaryAreaPath(config.Upload.Dir),
                                 config.Upload.MaxSize, config.Upload.Durable);
  to.metadata = std::move(*metadata);
  // The object's size and digests are not known until the body has been read, so the event starts
  // without them. Its hook must be set on the target before the target is moved into storeS3Body.
  NotifyEvent arriving = storedEvent(key, 0, "", "", "", "s3 PutObject");
  arriving.client = eventClient(call.ex);
  to.before_commit = beforeStoreHook(std::move(arriving));
  auto stored = co_await storeS3Body(call, std::move(to));
  if (!stored) co_return;
  logLine("s3: put object " + logText(key) + " (" + std::to_string(stored->size) + " bytes)");
  addStoredHeaders(call, *stored);
  co_await call.answerEmpty();
}

Task<void> headObject(S3Call& call) {
  auto path = objectPath(call.config, call.address.key);
  // A refused key looks like a missing object here, while put and delete answer it with 400.
  if (!path) co_return co_await call.fail(404, "NotFound", "Not Found");
  std::string metadata;
  auto etag = co_await runBlocking([&] {
    auto found = fileEtag(*path);
    // Read in the same blocking call as the ETag, and only if there is a file to describe.
    if (found) metadata = keptMetadata(*path);
    return found;
  });
  // Three ways for an object not to exist: nothing at the path, a directory there, or a plain file
  // where the path needs a directory, as with key "a/b" when "a" is an object. Other errors are
  // store failures.
  if (!etag && (etag.error().code == ENOENT || etag.error().code == EISDIR ||
                etag.error().code == ENOTDIR)) {
    co_return co_await call.fail(404, "NotFound", "Not Found");
  }
  if (!etag) co_return co_await call.failStore(etag.error());
  // Announces the object's size although the body sent below is empty, as HEAD requires.
  call.ex.setHeadLength(etag->size);
  call.ex.addResponseHeader("ETag", "\"" + etag->etag + "\"");
  call.ex.addResponseHeader("Last-Modified", httpTime(etag->modified_ns / 1'000'000'000));
  addMetadataHeaders(call.ex, metadata);
  std::string type = "binary/octet-stream";
  std::string none;
  co_await call.ex.send(200, std::move(type), std::move(none));
}

Task<void> deleteObject(S3Call& call) {
  const std::string& key = call.address.key;
  auto path = objectPath(call.config, key);
  if (!path) co_return co_await call.fail(400, "InvalidArgument", path.error().message);
  auto deleted = co_await runBlocking([&] { return deleteObjectAt(*path); });
  if (!deleted) co_return co_await call.failStore(deleted.error());
  // The answer is 204 whether or not a file was there; only a real removal is logged and notified.
  if (*deleted) {
    logLine("s3: deleted " + logText(key));
    // Named, not a temporary in the co_await: g++ 12 destroys such an argument twice.
    NotifyEvent event = NotifyEvent{.type = "deleted", .key = key, .route = "s3 DeleteObject"};
    co_await notifyFrom(call.ex, std::move(event));
  }
  co_await call.answerEmpty(204);
}

Task<void> deleteObjects(S3Call& c) {
  // S3 asks a batch delete to carry a digest of its body.
  std::string_view content_md5 = c.ex.header("content-md5");
  auto checks = S3BodyChecks::fromHeaders(c.ex);
  // Either digest will do. Headers that could not be read count as no checksum here, so without
  // Content-MD5 they get this message; with it, they are refused just below.
  if (content_md5.empty() && (!checks || !checks->algorithm())) {
    co_return co_await c.fail(400, "InvalidRequest",
                              "Missing required header for this request: Content-MD5");
  }
  if (!checks) co_return co_await c.fail(400, "InvalidRequest", checks.error().message);
  auto body = co_await readSmallBody(c.ex, 4 << 20);
  if (!body && body.error().kind == ErrorKind::kTooLarge) {
    co_return co_await c.fail(400, "MalformedXML", "The XML you provided was too large");
  }
  if (!body) co_return co_await c.failStore(body.error());
  if (!content_md5.empty()) {
    Md5 md5;
    md5.update(body->data(), body->size());
    auto given = base64Decode(content_md5);
    const std::string actual = md5.finishHex();
    if (!given ||
        lowerHex(reinterpret_cast<const unsigned char*>(given->data()), given->size()) != actual) {
      co_return co_await c.fail(400, "BadDigest",
                                "The Content-MD5 you specified did not match what we received.");
    }
  }
  // The whole body has to be fed in before accepts is asked. A request with both kinds of digest
  // must pass both, and nothing is deleted until then.
  checks->update(body->data(), body->size());
  if (!checks->accepts()) {
    co_return co_await c.fail(400, "BadDigest",
                              "The checksum you specified did not match the calculated checksum.");
  }
  auto list = parseDeleteList(*body);
  if (!list) co_return co_await c.fail(400, "MalformedXML", list.error().message);
  std::string result = xmlRoot("DeleteResult");
  const std::string client = eventClient(c.ex);
  // The whole batch is one blocking job, and result is appended to from inside it while the
  // coroutine waits. A key that fails adds its own error and the loop goes on, so earlier
  // deletions stand.
  co_await runBlocking([&] {
    for (const auto& key : list->keys) {
      auto path = objectPath(c.config, key);
      Result<bool> deleted = path ? deleteObjectAt(*path) : Result<bool>(path.error());
      if (deleted && *deleted) {
        logLine("s3: deleted " + logText(key));
        // This plain lambda cannot co_await, so events are queued directly instead of going
        // through notifyFrom as in deleteObject.
        if (notifierOn()) {
          queueEventOrLog(NotifyEvent{
              .type = "deleted", .key = key, .route = "s3 DeleteObjects", .client = client});
        }
      }
      if (deleted) {
        // An object that was not there is reported as deleted too. Quiet mode drops these entries
        // but keeps the errors.
        if (!list->quiet) result += "<Deleted>" + xmlElement("Key", key) + "</Deleted>";
      } else {
        // A refused key gets its own reason back, while a store failure gets only a general
        // message, so details of the file system stay out of the answer.
        const bool refused = !path;
        result += "<Error>" + xmlElement("Key", key) +
                  xmlElement("Code", refused ? "InvalidArgument" : "InternalError") +
                  xmlElement("Message", refused ? deleted.error().message
                                                : "We encountered an internal error.") +
                  "</Error>";
      }
    }
    return 0;
  });
  result += "</DeleteResult>";
  co_await c.answerXml(std::move(result));
}

}  // namespace ferrobin
