/*
 * Runs S3 multipart uploads from start to finish. Creation checks the key and headers, then begins
 * a chunk directory named by a random id, with a record of the key, metadata and checksum choice.
 * Later requests that name an upload go through findUpload, which reads that record back and
 * matches its key. Completion claims the directory, checks the listed parts against it, works out
 * the combined ETag and checksum, and merges into the target path. Handlers are coroutines that
 * hand file work to runBlocking; a helper that comes back empty ends the handler without a further
 * answer.
 */
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <ctime>

#include "admission/name_rules.h"
#include "base/blocking.h"
#include "base/log_text.h"
#include "base/percent.h"
#include "base/process_log.h"
#include "base/sha256.h"
#include "base/text.h"
#include "notify/request_events.h"
#include "s3/s3_bodies.h"
#include "s3/s3_body.h"
#include "s3/s3_operations.h"
#include "store/assembly.h"
#include "store/fs_calls.h"
#include "store/kept_digest.h"
#include "store/merge.h"
#include "store/upload_record.h"

namespace ferrobin {

namespace {

constexpr int64_t kMaxPartNumber = 10000;
// Both the default and the ceiling for the page size of the two listings.
constexpr int64_t kMaxListed = 1000;
// 4 MiB, which leaves about 419 bytes of XML for each part of a list of 10000.
constexpr size_t kMaxCompletionBody = 4 << 20;
constexpr const char* kNoSuchUploadMessage =
    "The specified upload does not exist. The upload ID may be invalid, or the upload may have "
    "been aborted or completed.";
// Ready-made XML, appended as it stands: once for a whole part listing, but inside each Upload
// element when uploads are listed.
constexpr const char* kOwner =
    "<Initiator><ID>ferrobin</ID><DisplayName>ferrobin</DisplayName></Initiator>"
    "<Owner><ID>ferrobin</ID><DisplayName>ferrobin</DisplayName></Owner>"
    "<StorageClass>STANDARD</StorageClass>";

// The ids this front gives: 32 random lowercase hex digits. Nothing else names an upload of it,
// so no id taken from a request can lead anywhere else in the chunk area.
std::string newUploadId() {
  unsigned char bytes[16];
  // The empty string is the failure signal; createMultipartUpload tests for it before it begins
  // anything on disk.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return "";
  return lowerHex(bytes, sizeof bytes);
}

bool isUploadId(std::string_view id) {
  // The length test is needed beside the digit test, because an empty id has no wrong character
  // and would pass the second one alone. Uppercase hex is refused.
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::optional<int64_t> decimal(std::string_view text) {
  int64_t value = 0;
  // from_chars takes a leading minus but no plus sign or space, and reports overflow and empty
  // text through ec. It also stops quietly at the first non-digit, so "12a" gives 12 with no
  // error; comparing end with the end of the text refuses that.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A query number within [low, high], `fallback` when absent; none when malformed or outside.
std::optional<int64_t> queryNumber(S3Call& call, std::string_view name, int64_t fallback,
                                   int64_t low, int64_t high) {
  auto text = call.ex.query().get(name);
  if (!text) return fallback;
  auto value = decimal(*text);
  if (!value || *value < low) return std::nullopt;
  // Only the low bound refuses. A value above high is cut down to it, so max-parts=5000 becomes
  // 1000, while a number too large for int64_t has already failed in decimal and gives none.
  return std::min(*value, high);
}

// The upload a request names (by its uploadId and key) and its chunk directory.
struct FoundUpload {
  std::string id;
  std::string chunk_dir;
  UploadRecord record;
};

// Finds the request's upload; answers NoSuchUpload itself when there is none for the key.
Task<std::optional<FoundUpload>> findUpload(S3Call& call) {
  std::string id(call.ex.query().get("uploadId").value_or(""));
  std::optional<FoundUpload> found;
  // The id becomes part of a path, so its form is checked before safeChunkPath or the disk sees
  // it. A missing uploadId is an empty string here and fails the same test.
  if (isUploadId(id)) {
    if (auto dir = safeChunkPath(call.config.Upload.Dir, id)) {
      auto record = co_await runBlocking([&] { return readUploadRecord(*dir); });
      // A real id sent with another key is treated like an unknown one, so the answer does not
      // tell the two apart.
      if (record && record->key == call.address.key) {
        found = FoundUpload{std::move(id), std::move(*dir), std::move(*record)};
      }
    }
  }
  // The answer has gone out once this returns, so a caller that gets none must return without
  // answering again.
  if (!found) co_await call.fail(404, "NoSuchUpload", kNoSuchUploadMessage);
  co_return found;
}

// The checksum of a part for a multipart object's: the one kept with it, or read.
Result<std::string> partChecksum(const std::string& path, const StoredPart& part,
                                 ChecksumAlgorithm algorithm) {
  // A kept checksum helps only if it was taken with the algorithm asked for; otherwise the whole
  // part is read again, which makes completion slower but not different.
  if (auto kept = keptChecksum(path, part.size, part.modified_ns);
      kept && kept->algorithm == algorithm) {
    return kept->value;
  }
  RunningChecksum running(algorithm);
  static const std::atomic<bool> never{false};
  auto read = readFileThrough(
      path, [&running](const char* data, size_t size) { running.update(data, size); }, never);
  if (!read) return read.error();
  return running.base64();
}

// What a completion made: the merged file's size, ETag and checksum.
struct Completed {
  uint64_t size = 0;
  std::string etag;
  // Stays empty when the upload has no checksum algorithm or the part values could not be
  // combined; the completion answer then leaves its checksum elements out.
  std::string checksum = {};
};

Error invalidPart(int64_t number) {
  // The kind matters to the caller: completeMultipartUpload turns kBadRequest into the InvalidPart
  // answer and passes this message on.
  return makeError(ErrorKind::kBadRequest,
                   "One or more of the specified parts could not be found. The part may not have "
                   "been uploaded, or the specified entity tag may not match the part's entity "
                   "tag. (part " +
                       std::to_string(number) + ")");
}

// Claims the upload, keeps the listed parts (each must be there with its ETag), and merges them.
// Parts not listed are removed with the upload.
Result<Completed> completeUpload(const FoundUpload& upload,
                                 const std::vector<CompletedPart>& listed,
                                 const std::string& target, const Config& config,
                                 const std::function<Result<void>(uint64_t)>& before_commit) {
  auto area = chunkAreaPath(config.Upload.Dir);
  if (!area) return area.error();
  auto claimed = claimParts(upload.chunk_dir, *area);
  if (!claimed) {
    // An upload with no parts is told from other claim failures by its message text, so the
    // comparison must use the same constant as claimParts. It is reported against the first listed
    // part, which means listed must not be empty.
    if (claimed.error().message == kNoPartsFound) return invalidPart(listed.front().number);
    return claimed.error();
  }
  // From here on the parts are read under the claim's path, not under upload.chunk_dir.
  const std::string& dir = claimed->claim.path;
  ClaimedParts chosen{claimed->claim, {}};
  std::string md5s;
  std::vector<std::pair<std::string, uint64_t>> checksums;
  const auto algorithm = checksumNamed(upload.record.checksum_algorithm);
  // Refusals between the claim and the merge go through here so that the claim is released. A new
  // check added to the loop must do the same, or the upload stays claimed.
  auto refuse = [&claimed](Error error) {
    releaseClaim(claimed->claim);
    return error;
  };
  for (const auto& want : listed) {
    // The binary search needs claimed->parts sorted by number. It finds the first part not below
    // the wanted one: asking for 3 among 1, 2 and 4 lands on 4, so the number is compared again
    // before the part is used.
    auto it = std::lower_bound(claimed->parts.begin(), claimed->parts.end(), want.number,
                               [](const StoredPart& p, int64_t n) { return p.number < n; });
    if (it == claimed->parts.end() || it->number != want.number) {
      return refuse(invalidPart(want.number));
    }
    const std::string path = dir + "/" + it->name;
    auto etag = fileEtag(path);
    if (!etag) return refuse(etag.error());
    // The comparison is exact, so the listed ETag must already be without quotes. The length and
    // digit tests also guard the loop below, which reads 32 characters as hex pairs; an ETag with
    // a "-2" ending, for instance, is refused here.
    if (etag->etag != want.etag || etag->etag.size() != 32 ||
        etag->etag.find_first_not_of("0123456789abcdef") != std::string::npos) {
      return refuse(invalidPart(want.number));
    }
    for (size_t i = 0; i < 32; i += 2) {  // the binary MD5
      // Two hex digits make one byte: "9a" gives 9 << 4 | 10, which is 154.
      md5s += static_cast<char>(hexValue(etag->etag[i]) << 4 | hexValue(etag->etag[i + 1]));
    }
    if (algorithm) {
      auto value = partChecksum(path, *it, *algorithm);
      if (!value) return refuse(value.error());
      // The size travels with the value because joining checksums into one for the full object
      // depends on how long each part is.
      checksums.emplace_back(std::move(*value), it->size);
    }
    chosen.parts.push_back(*it);
  }
  Md5 md5;
  md5.update(md5s.data(), md5s.size());
  // The ETag is the MD5 of the parts' binary MD5s in list order, then a dash and the number of
  // parts. Three parts hash 48 bytes and end in "-3", so it is not the MD5 of the merged content.
  Completed done{.etag = md5.finishHex() + "-" + std::to_string(chosen.parts.size())};
  if (algorithm) {
    // CRC64NVME counts as full even when the record has no type, which agrees with what
    // checksumTypeOf reports. Change the two together, or the answer would name a type the value
    // was not made with.
    const bool full =
        upload.record.checksum_type == "FULL_OBJECT" || *algorithm == ChecksumAlgorithm::kCrc64nvme;
    std::vector<std::string> values;
    values.reserve(checksums.size());
    for (const auto& [value, size] : checksums) values.push_back(value);
    auto whole =
        full ? composeFullObject(*algorithm, checksums) : composeComposite(*algorithm, values);
    // A failed combination does not stop the completion; the object is merged and answered without
    // a checksum.
    if (whole) done.checksum = std::move(*whole);
  }
  // The ETag has to be finished before this point because the merge receives it. The metadata
  // comes from the record, so headers sent with the creation request reach the object, not those
  // of the completion request.
  MergeRules rules{.max_size = config.Upload.MaxSize,
                   .temp_area = temporaryArea(*area),
                   .durable = config.Upload.Durable,
                   .etag = done.etag,
                   .metadata = upload.record.metadata};
  rules.before_commit = before_commit;
  auto merged = mergeClaimedParts(chosen, target, rules);
  if (!merged) return merged.error();
  done.size = merged->size;
  return done;
}

// Gives the type in force, filling in the default when the client named none: SHA256 alone gives
// COMPOSITE, CRC64NVME alone gives FULL_OBJECT. Without an algorithm there is no type, and the
// result is empty.
std::string checksumTypeOf(const UploadRecord& record) {
  if (record.checksum_algorithm.empty()) return "";
  if (!record.checksum_type.empty()) return record.checksum_type;
  return record.checksum_algorithm == "CRC64NVME" ? "FULL_OBJECT" : "COMPOSITE";
}

}  // namespace

Task<void> createMultipartUpload(S3Call& call) {
  const Config& config = call.config;
  const std::string& key = call.address.key;
  // The path is used here only to judge the key, so that a bad one is refused before parts are
  // sent. Completion works the path out again from the recorded key. Each later check runs only
  // while target still holds a value, so the first error is the one answered.
  auto target = safePath(config.Upload.Dir, key);
  if (target) {
    if (auto r = checkChunkAreaKey(key, config.Upload.PrivateChunkArea); !r) target = r.error();
  }
  if (target) {
    if (auto r = validateFormat(key, config.Upload.AllowedFormats); !r) target = r.error();
  }
  if (!target) co_return co_await call.fail(400, "InvalidArgument", target.error().message);
  auto metadata = requestMetadata(call.ex);
  if (!metadata) co_return co_await call.fail(400, "MetadataTooLarge", metadata.error().message);
  UploadRecord record{.key = key,
                      .initiated = static_cast<int64_t>(std::time(nullptr)),
                      .metadata = std::move(*metadata)};
  if (std::string_view name = call.ex.header("x-amz-checksum-algorithm"); !name.empty()) {
    auto algorithm = checksumNamed(name);
    if (!algorithm) {
      co_return co_await call.fail(400, "InvalidRequest",
                                   "Checksum algorithm provided is unsupported.");
    }
    // The name is stored as checksumName spells it, not as the header did, since later code
    // compares it with literals such as "CRC64NVME".
    record.checksum_algorithm = checksumName(*algorithm);
  }
  if (std::string_view type = call.ex.header("x-amz-checksum-type"); !type.empty()) {
    // rfind from position 0 can match only at the start, so this is a prefix test.
    const bool crc = record.checksum_algorithm.rfind("CRC", 0) == 0;
    // A type needs an algorithm and must suit it: FULL_OBJECT with SHA256 is refused, and so is
    // COMPOSITE with CRC64NVME, while CRC32 may have either.
    if ((type != "FULL_OBJECT" && type != "COMPOSITE") || record.checksum_algorithm.empty() ||
        (type == "FULL_OBJECT" && !crc) ||
        (type == "COMPOSITE" && record.checksum_algorithm == "CRC64NVME")) {
      co_return co_await call.fail(400, "InvalidRequest",
                                   "The checksum type is not valid for the checksum algorithm.");
    }
    record.checksum_type = std::string(type);
  }
  std::string id = newUploadId();
  auto dir = safeChunkPath(config.Upload.Dir, id);
  Result<void> begun = dir ? Result<void>() : Result<void>(dir.error());
  // A failed random id is empty, and nothing may be begun under an empty name.
  if (dir && !id.empty()) {
    begun = co_await runBlocking(
        [&] { return beginRecordedUpload(*dir, record, config.Upload.Durable); });
  }
  if (id.empty() || !begun) {
    // If begun still holds success here, the empty id is what brought the code to this branch, so
    // the error has to be made up on the spot.
    const Error failure = begun ? makeError("no random upload id") : begun.error();
    co_return co_await call.failStore(failure);
  }
  logLine("s3: began upload " + id + " of " + logText(key));
  if (!record.checksum_algorithm.empty()) {
    // The type sent back is the one in force, so a client that named only an algorithm learns
    // which default it got.
    call.ex.addResponseHeader("x-amz-checksum-algorithm", record.checksum_algorithm);
    call.ex.addResponseHeader("x-amz-checksum-type", checksumTypeOf(record));
  }
  std::string body = xmlRoot("InitiateMultipartUploadResult") +
                     xmlElement("Bucket", call.address.bucket) + xmlElement("Key", key) +
                     xmlElement("UploadId", id) + "</InitiateMultipartUploadResult>";
  co_await call.answerXml(std::move(body));
}

Task<void> uploadPart(S3Call& call) {
  const Config& config = call.config;
  // A missing partNumber reads as empty text, fails in decimal and gets the same answer as one out
  // of range. This comes before findUpload, so a bad number costs no disk read.
  auto number = decimal(call.ex.query().get("partNumber").value_or(""));
  if (!number || *number < 1 || *number > kMaxPartNumber) {
    co_return co_await call.fail(400, "InvalidArgument",
                                 "Part number must be an integer between 1 and 10000, inclusive");
  }
  auto upload = co_await findUpload(call);
  if (!upload) co_return;
  // Named, not a temporary in the co_await: g++ 12 destroys such an argument twice.
  BodyTarget to{.target = upload->chunk_dir + "/" + partFileName(*number),
                .directory = upload->chunk_dir,
                .temp_area = temporaryAreaPath(config.Upload.Dir),
                .limited = true,
                .limit = config.Upload.MaxSize,
                .use = BodyUse::kPart,
                .sha256 = {},
                .durable = config.Upload.Durable};
  // A part of an upload begun with a checksum algorithm has its checksum taken and kept, for the
  // whole object's, whether or not the part came with one.
  auto algorithm = checksumNamed(upload->record.checksum_algorithm);
  auto stored = co_await storeS3Body(call, std::move(to), algorithm);
  if (!stored) co_return;
  // Reached only once the part is stored, since a failed store has returned above.
  assembleInBackground(upload->chunk_dir, *number);
  logLine("s3: upload " + upload->id + " part " + std::to_string(*number) + ": " +
          std::to_string(stored->size) + " bytes");
  addStoredHeaders(call, *stored);
  co_await call.answerEmpty();
}

Task<void> completeMultipartUpload(S3Call& call) {
  auto upload = co_await findUpload(call);
  if (!upload) co_return;
  auto body = co_await readSmallBody(call.ex, kMaxCompletionBody);
  // An oversized list is the client's mistake and is answered as bad XML; other read failures go
  // to failStore.
  if (!body && body.error().kind == ErrorKind::kTooLarge) {
    co_return co_await call.fail(400, "MalformedXML", "The XML you provided was too large");
  }
  if (!body) co_return co_await call.failStore(body.error());
  auto listed = parseCompletedParts(*body);
  if (!listed) co_return co_await call.fail(400, "MalformedXML", listed.error().message);
  for (size_t i = 1; i < listed->size(); ++i) {
    // Equal numbers are refused as well as falling ones: 1, 3, 3 fails on the second 3. Gaps such
    // as 1, 5, 9 are fine. completeUpload relies on this order, since it hashes and merges the
    // parts as listed.
    if ((*listed)[i].number <= (*listed)[i - 1].number) {
      co_return co_await call.fail(400, "InvalidPartOrder",
                                   "The list of parts was not in ascending order. The parts list "
                                   "must be specified in order by part number.");
    }
  }
  const Config& config = call.config;
  auto target = safePath(config.Upload.Dir, upload->record.key);
  if (!target) co_return co_await call.fail(400, "InvalidArgument", target.error().message);
  // Built before the merge, when the final size and ETag are not yet known. The hook made from it
  // goes into the merge as before_commit and can return an error.
  NotifyEvent arriving =
      storedEvent(upload->record.key, 0, upload->id, "", "", "s3 CompleteMultipartUpload");
  arriving.client = eventClient(call.ex);
  const auto before_commit = beforeStoreHook(std::move(arriving));
  // The lambda may capture locals by reference because the coroutine stays suspended, with its
  // frame alive, until the work is done.
  auto done = co_await runBlocking(
      [&] { return completeUpload(*upload, *listed, *target, config, before_commit); });
  if (!done) {
    // The upload can be gone even though findUpload saw it, because another request may finish or
    // abort it in between; hence the second NoSuchUpload here.
    switch (done.error().kind) {
      case ErrorKind::kBadRequest:
        co_return co_await call.fail(400, "InvalidPart", done.error().message);
      case ErrorKind::kNoSuchUpload:
        co_return co_await call.fail(404, "NoSuchUpload", kNoSuchUploadMessage);
      default:
        co_return co_await call.failStore(done.error());
    }
  }
  logLine("s3: completed upload " + upload->id + " into " + logText(upload->record.key) + ": " +
          std::to_string(listed->size()) + " parts, " + std::to_string(done->size) + " bytes");
  std::string result =
      xmlRoot("CompleteMultipartUploadResult") + xmlElement("Location", call.resource) +
      xmlElement("Bucket", call.address.bucket) + xmlElement("Key", upload->record.key) +
      xmlElement("ETag", "\"" + done->etag + "\"");
  if (!done->checksum.empty()) {
    // A checksum is filled in only when this same name gave an algorithm, so the value is present
    // when it is dereferenced below.
    auto algorithm = checksumNamed(upload->record.checksum_algorithm);
    result += xmlElement(checksumElement(*algorithm), done->checksum) +
              xmlElement("ChecksumType", checksumTypeOf(upload->record));
  }
  result += "</CompleteMultipartUploadResult>";
  co_await call.answerXml(std::move(result));
}

Task<void> abortMultipartUpload(S3Call& call) {
  auto upload = co_await findUpload(call);
  if (!upload) co_return;
  auto area = chunkAreaPath(call.config.Upload.Dir);
  Result<void> aborted = area ? Result<void>() : Result<void>(area.error());
  if (area) aborted = co_await runBlocking([&] { return abortUpload(upload->chunk_dir, *area); });
  // The upload was there for findUpload but may have ended since, so this gets the same answer as
  // an unknown id.
  if (!aborted && aborted.error().kind == ErrorKind::kNoSuchUpload) {
    co_return co_await call.fail(404, "NoSuchUpload", kNoSuchUploadMessage);
  }
  if (!aborted) co_return co_await call.failStore(aborted.error());
  logLine("s3: aborted upload " + upload->id);
  // Named, not a temporary in the co_await: g++ 12 destroys such an argument twice.
  NotifyEvent event = NotifyEvent{.type = "aborted",
                                  .key = upload->record.key,
                                  .upload_id = upload->id,
                                  .route = "s3 AbortMultipartUpload"};
  co_await notifyFrom(call.ex, std::move(event));
  co_await call.answerEmpty(204);
}

Task<void> listParts(S3Call& call) {
  auto max_parts = queryNumber(call, "max-parts", kMaxListed, 0, kMaxListed);
  // The upper bound is the largest int64_t, so a marker is never cut down; one past the last part
  // simply gives an empty page.
  auto marker = queryNumber(call, "part-number-marker", 0, 0, INT64_MAX);
  if (!max_parts || !marker) {
    co_return co_await call.fail(400, "InvalidArgument",
                                 "max-parts and part-number-marker must be whole numbers");
  }
  auto upload = co_await findUpload(call);
  if (!upload) co_return;
  std::string listing;
  bool truncated = false;
  int64_t next = 0;
  // The lambda fills listing, truncated and next from the blocking call. No lock is needed, as the
  // coroutine does not touch them until it resumes.
  co_await runBlocking([&] {
    auto parts = ferrobin::listParts(upload->chunk_dir);
    if (!parts) return 0;
    int64_t count = 0;
    for (const auto& part : *parts) {
      // The marker itself is left out: a marker of 5 goes on with part 6 or the next one present.
      if (part.number <= *marker) continue;
      // Tested before a part is added, so a page that is exactly full counts as cut short only if
      // another part follows. With a limit of 2, parts 1 and 2 give false, and parts 1, 2 and 3
      // give true.
      if (count == *max_parts) {
        truncated = true;
        break;
      }
      const std::string path = upload->chunk_dir + "/" + part.name;
      auto etag = fileEtag(path);
      // A skipped part does not count towards max-parts.
      if (!etag) continue;  // gone meanwhile
      listing += "<Part>" + xmlElement("PartNumber", std::to_string(part.number)) +
                 xmlElement("LastModified", isoTime(part.modified_ns / 1'000'000'000)) +
                 xmlElement("ETag", "\"" + etag->etag + "\"") +
                 xmlElement("Size", std::to_string(part.size));
      // Listed under the algorithm it was kept with, whatever the upload's record names; a part
      // with no kept checksum is listed without one, as nothing is computed here.
      if (auto kept = keptChecksum(path, part.size, part.modified_ns)) {
        listing += xmlElement(checksumElement(kept->algorithm), kept->value);
      }
      listing += "</Part>";
      // The last part listed, which the client sends back as the marker for the next page.
      next = part.number;
      ++count;
    }
    return 0;
  });
  std::string body = xmlRoot("ListPartsResult") + xmlElement("Bucket", call.address.bucket) +
                     xmlElement("Key", upload->record.key) + xmlElement("UploadId", upload->id) +
                     xmlElement("PartNumberMarker", std::to_string(*marker)) +
                     xmlElement("NextPartNumberMarker", std::to_string(next)) +
                     xmlElement("MaxParts", std::to_string(*max_parts)) +
                     xmlElement("IsTruncated", truncated ? "true" : "false") + listing + kOwner;
  if (!upload->record.checksum_algorithm.empty()) {
    body += xmlElement("ChecksumAlgorithm", upload->record.checksum_algorithm) +
            xmlElement("ChecksumType", checksumTypeOf(upload->record));
  }
  body += "</ListPartsResult>";
  co_await call.answerXml(std::move(body));
}

Task<void> listMultipartUploads(S3Call& call) {
  auto max_uploads = queryNumber(call, "max-uploads", kMaxListed, 0, kMaxListed);
  if (!max_uploads) {
    co_return co_await call.fail(400, "InvalidArgument", "max-uploads must be a whole number");
  }
  const QueryParams& query = call.ex.query();
  const std::string prefix(query.get("prefix").value_or(""));
  const std::string key_marker(query.get("key-marker").value_or(""));
  const std::string id_marker(query.get("upload-id-marker").value_or(""));
  auto area = chunkAreaPath(call.config.Upload.Dir);
  std::vector<RecordedUpload> uploads;
  if (area) uploads = co_await runBlocking([&] { return listRecordedUploads(*area); });
  std::sort(uploads.begin(), uploads.end(), [](const auto& a, const auto& b) {
    return std::tie(a.record.key, a.record.initiated, a.id) <
           std::tie(b.record.key, b.record.initiated, b.id);
  });
  std::string listing;
  bool truncated = false;
  // Points into uploads, which must therefore not be changed or sorted again before the answer is
  // built.
  const RecordedUpload* last = nullptr;
  int64_t count = 0;
  for (const auto& upload : uploads) {
    const std::string& key = upload.record.key;
    // An empty prefix matches each key, and a key shorter than the prefix does not match.
    if (key.compare(0, prefix.size(), prefix) != 0) continue;
    if (!key_marker.empty() &&
        (key < key_marker ||
         (key == key_marker && (id_marker.empty() || upload.id <= id_marker)))) {
      continue;
    }
    // Checked only after the filters, so uploads outside the prefix or before the marker neither
    // use up the page nor mark it as cut short.
    if (count == *max_uploads) {
      truncated = true;
      break;
    }
    listing += "<Upload>" + xmlElement("Key", key) + xmlElement("UploadId", upload.id) + kOwner +
               xmlElement("Initiated", isoTime(upload.record.initiated)) + "</Upload>";
    last = &upload;
    ++count;
  }
  std::string body =
      xmlRoot("ListMultipartUploadsResult") + xmlElement("Bucket", call.address.bucket) +
      xmlElement("KeyMarker", key_marker) + xmlElement("UploadIdMarker", id_marker) +
      xmlElement("NextKeyMarker", last ? last->record.key : "") +
      xmlElement("NextUploadIdMarker", last ? last->id : "") + xmlElement("Prefix", prefix) +
      xmlElement("MaxUploads", std::to_string(*max_uploads)) +
      xmlElement("IsTruncated", truncated ? "true" : "false") + listing +
      "</ListMultipartUploadsResult>";
  co_await call.answerXml(std::move(body));
}

}  // namespace ferrobin
