#include "cli/file_upload.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "admission/signature.h"
#include "base/crc32c.h"
#include "cli/interruption.h"
#include "cli/journal.h"
#include "cli/part_plan.h"
#include "cli/progress.h"
#include "cli/report.h"
#include "cli/requests.h"
#include "cli/retries.h"

namespace ferrobin::cli {
namespace {

// A test seam: exit abruptly after this many acknowledged parts, as if killed.
int exitAfterParts() {
  const char* v = std::getenv("FERROBIN_CLI_EXIT_AFTER_PARTS");
  return v ? std::atoi(v) : -1;
}

// The upload id of a parted put: the same for the same key, file (size and modification time)
// and part size, so that a put interrupted anywhere goes on under the same id without its
// journal. Should another file's parts be stored under it, the whole file's checksum refuses the
// completion.
std::string derivedUploadId(const PutRequest& req, const PutSource& src) {
  std::string identity = "ferrobin-cli put\n" + req.key + "\n" + std::to_string(src.size) + "\n" +
                         std::to_string(src.mtime_ns) + "\n" + std::to_string(req.part_size);
  return sha256Hex(identity).substr(0, 32);
}

// The journal of this file's upload: the one left by an interrupted run of the same put, or a
// new one. The upload of a journal left by a put of this file under this key that nobody can go
// on with any more (the file or the part size changed since) is aborted.
Journal openJournal(const Settings& s, const PutRequest& req, const PutSource& src) {
  std::string path = journalPath(req.file, req.key);
  auto earlier = readJournal(path);
  const bool same =
      earlier && journalDescribes(*earlier, req.key, src.size, src.mtime_ns, req.part_size);
  if (same && (req.upload_id.empty() || req.upload_id == earlier->upload_id)) return *earlier;
  std::string id = req.upload_id.empty() ? derivedUploadId(req, src) : req.upload_id;
  if (earlier && !same && earlier->key == req.key && earlier->upload_id != id) {
    HttpClient client;
    HttpResult r = abortUpload(client, s, earlier->key, earlier->upload_id);
    if (r.status == 200) {
      std::fprintf(stderr,
                   "aborted the earlier upload %s of %s: the file or the part size changed\n",
                   earlier->upload_id.c_str(), req.file.c_str());
    }
  }
  Journal journal{path, req.key, src.size, src.mtime_ns, req.part_size, id, {}};
  if (!writeJournal(journal)) {
    std::fprintf(stderr, "warning: cannot write the journal %s\n", path.c_str());
  }
  return journal;
}

// Sends the parts not stored yet, from several threads, each with its checksum; each
// acknowledged part goes into the journal at once.
class PartSender {
 public:
  PartSender(const Settings& s, const PutRequest& req, const PutSource& src, const Journal& journal,
             const std::set<int64_t>& stored, WholeDigest& whole, PartCrcs* crcs,
             Progress& progress)
      : settings_(s),
        req_(req),
        src_(src),
        journal_(journal),
        stored_(stored),
        whole_(whole),
        crcs_(crcs),
        progress_(progress),
        plan_{src.size, req.part_size},
        stop_after_(exitAfterParts()) {}

  // Sends every missing part; kOk, or the first failure's status.
  int run() {
    std::vector<std::thread> threads;
    for (int i = 0; i < std::max(1, req_.parallel); ++i) threads.emplace_back([this] { work(); });
    for (auto& t : threads) t.join();
    return failure_;
  }
  const std::string& failureText() const { return failure_text_; }
  // The HTTP status of the refusal that stopped the sending, if one did.
  int refusalStatus() const { return refusal_status_; }

 private:
  // One sending thread: takes the next missing part until none is left or a part failed.
  void work() {
    PutClient client(req_);
    while (auto part = nextPart()) {
      if (!record(*part, send(client, *part))) return;
    }
  }

  std::optional<int64_t> nextPart() {
    std::lock_guard<std::mutex> lock(mutex_);
    while (next_ <= plan_.count() && stored_.count(next_)) ++next_;
    whole_.sendingFrom(next_);
    if (crcs_) crcs_->sendingFrom(next_);
    if (next_ > plan_.count() || failure_ != kOk) return std::nullopt;
    return next_++;
  }

  // Sends one part, trying again a few times on network and server failures.
  HttpResult send(HttpClient& client, int64_t part) {
    const uint64_t offset = plan_.offset(part), length = plan_.length(part);
    RequestOptions options{.key = req_.key,
                           .upload_id = journal_.upload_id,
                           .part = part,
                           .size = static_cast<int64_t>(src_.size)};
    std::optional<uint32_t> crc;
    if (crcs_) {
      crc = crcs_->get(part);
      if (crc) options.crc32c = crc32cHex(*crc);
    }
    if (crcs_ ? !crc : !addRangeChecksum(src_, req_.checksum, offset, length, options)) {
      HttpResult unread;
      unread.status = -1;  // the file could not be read
      return unread;
    }
    return withRetries(req_, "part " + std::to_string(part), [&] {
      std::string url = signedUrl(settings_, options, attemptGrant(Action::kUpload));
      HttpResult r =
          client.putFile(url, src_.fd, static_cast<off_t>(offset), length, &progress_.sent);
      if (r.status >= 500) progress_.sent -= length;
      return r;
    });
  }

  // Records a part's answer; false when sending should stop.
  bool record(int64_t part, const HttpResult& r) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (r.status == 200) {
      appendDone(journal_.path, part);
      progress_.parts_done++;
      if (stop_after_ >= 0 && ++acknowledged_ >= stop_after_) std::_Exit(130);
      return true;
    }
    if (failure_ == kOk) {
      failure_ = r.status == 0 ? kNetwork : r.status < 0 ? kUsage : kRefused;
      refusal_status_ = r.status;
      failure_text_ = r.status == 0
                          ? "cannot reach " + serviceRoot(settings_) + ": " + r.network_error
                      : r.status < 0 ? "cannot read " + req_.file
                                     : refusalReport(settings_, r);
    }
    return false;
  }

  const Settings& settings_;
  const PutRequest& req_;
  const PutSource& src_;
  const Journal& journal_;
  const std::set<int64_t>& stored_;
  WholeDigest& whole_;
  PartCrcs* crcs_;  // with --checksum crc32c
  Progress& progress_;
  const PartPlan plan_;
  const int stop_after_;
  std::mutex mutex_;
  int64_t next_ = 1;
  int acknowledged_ = 0;
  int failure_ = kOk;
  int refusal_status_ = 0;
  std::string failure_text_;
};

// The parts of this put the service holds already, whole: asked of the service, which also knows
// of parts this machine never sent and forgets parts its cleaner removed; from the journal only
// when the service cannot list them. Nothing when the service cannot be reached or refuses the
// signature (`failure` is its answer): every part would meet the same.
std::optional<std::set<int64_t>> storedParts(const Settings& s, const PutRequest& req,
                                             const PutSource& src, const Journal& journal,
                                             int64_t parts, HttpResult& failure) {
  PutClient client(req);
  StoredParts listed;
  withRetries(req, "listing the stored parts", [&] {
    listed = listStoredParts(client, s, req.key, journal.upload_id);
    return listed.answer;
  });
  if (listed.answer.status == 0 || listed.answer.status == 403) {
    failure = listed.answer;
    return std::nullopt;
  }
  if (!listed.known) return journal.done;
  std::set<int64_t> stored;
  for (auto [n, size] : listed.sizes) {
    if (n < 1 || n > parts) continue;
    if (size == PartPlan{src.size, req.part_size}.length(n)) stored.insert(n);
  }
  return stored;
}

void tellHowToAbort(const PutRequest& req, const Journal& journal) {
  std::fprintf(stderr,
               "the parts stay on the service: send the file again with the same command, or "
               "remove them with\n  ferrobin-cli put %s %s --abort\n",
               req.file.c_str(), req.key.c_str());
  std::fprintf(stderr, "or, from anywhere: ferrobin-cli abort %s --upload-id %s\n", req.key.c_str(),
               journal.upload_id.c_str());
}

}  // namespace

uint64_t autoPartSize(uint64_t size) {
  constexpr uint64_t kMiB = 1 << 20;
  const uint64_t eighth = (size / 8 + kMiB - 1) / kMiB * kMiB;
  return std::clamp<uint64_t>(eighth, 16 * kMiB, 64 * kMiB);
}

uint64_t partSizeFor(const PutRequest& req, const PutSource& src) {
  auto earlier = readJournal(journalPath(req.file, req.key));
  if (earlier && earlier->part_size > 0 &&
      journalDescribes(*earlier, req.key, src.size, src.mtime_ns, earlier->part_size)) {
    return earlier->part_size;
  }
  return autoPartSize(src.size);
}

// A file within one part: one single upload.
int putWhole(const Settings& s, const PutRequest& req, const PutSource& src, bool tty) {
  RequestOptions options{.key = req.key};
  if (!addRangeChecksum(src, req.checksum, 0, src.size, options)) return unreadable(req);
  Progress progress(src.size, 1, tty);
  PutClient client(req);
  HttpResult r = withRetries(req, "upload", [&] {
    progress.sent = 0;
    std::string url = signedUrl(s, options, attemptGrant(Action::kUpload));
    return client.putFile(url, src.fd, 0, src.size, &progress.sent);
  });
  progress.parts_done = 1;
  progress.stop();
  if (r.status == 0) return reportNetworkFailure(s, r);
  if (r.status != 200) return reportRefusal(s, r);
  reportStored(
      s, req,
      Stored{.size = src.size, .parts = 1, .sha256 = options.sha256, .crc32c = options.crc32c},
      src.size, progress.seconds());
  return kOk;
}

// A parted upload: the missing parts, then the completion; resumable.
int putParts(const Settings& s, const PutRequest& req, const PutSource& src, bool tty) {
  Journal journal = openJournal(s, req, src);
  setInterruptText("interrupted: upload " + journal.upload_id +
                   " stays on the service: run the same command again to resume\n");
  const PartPlan plan{src.size, req.part_size};
  const int64_t parts = plan.count();
  std::optional<PartCrcs> crcs;  // the first parts' read while the service is asked
  if (req.checksum == Checksum::kCrc32c) crcs.emplace(src, plan, std::max(1, req.parallel));
  HttpResult failure;
  auto stored = storedParts(s, req, src, journal, parts, failure);
  if (!stored)
    return failure.status == 0 ? reportNetworkFailure(s, failure) : reportRefusal(s, failure);
  uint64_t already = 0;
  for (int64_t n : *stored) {
    already += plan.length(n);
  }
  if (!stored->empty() && !req.quiet) {
    std::fprintf(stderr, "resuming upload %s: %zu of %lld parts already stored (%s); checksum %s\n",
                 journal.upload_id.c_str(), stored->size(), static_cast<long long>(parts),
                 humanBytes(static_cast<double>(already)).c_str(), checksumName(req.checksum));
  }
  Progress progress(src.size, static_cast<int>(parts), tty, already,
                    static_cast<int>(stored->size()));
  WholeDigest digest(src, plan, std::max(2, req.parallel) + 1, req.checksum == Checksum::kSha256);
  PartSender sender(s, req, src, journal, *stored, digest, crcs ? &*crcs : nullptr, progress);
  if (int failure = sender.run(); failure != kOk) {
    progress.stop();
    reportError(sender.failureText());
    if (failure == kNetwork) {
      std::fprintf(stderr, "upload %s stays on the service: run the same command again to resume\n",
                   journal.upload_id.c_str());
    }
    if (sender.refusalStatus() == 413) abortTooLarge(s, req.key, journal.upload_id, journal.path);
    return failure;
  }
  // The whole file's checksum: the SHA-256 taken beside the sending, or the CRC-32C composed from
  // the parts' (those stored by an earlier run are read for it).
  Stored done{.size = src.size, .parts = parts, .upload_id = journal.upload_id};
  if (req.checksum == Checksum::kSha256) done.sha256 = digest.get();
  if (req.checksum == Checksum::kCrc32c) {
    if (auto crc = wholeCrc32c(src, plan, crcs->known())) done.crc32c = crc32cHex(*crc);
  }
  if (req.checksum != Checksum::kNone && done.sha256.empty() && done.crc32c.empty()) {
    progress.stop();
    return unreadable(req);
  }
  HttpResult r = completeUpload(s, req, journal.upload_id, done.sha256, done.crc32c);
  progress.stop();
  if (r.status == 0) return reportNetworkFailure(s, r);
  if (r.status != 200) {
    reportRefusal(s, r);
    if (r.status == 413) {
      abortTooLarge(s, req.key, journal.upload_id, journal.path);
    } else if (r.status == 400) {
      tellHowToAbort(req, journal);
    }
    return kRefused;
  }
  ::unlink(journal.path.c_str());
  reportStored(s, req, done, progress.sent, progress.seconds());
  return kOk;
}

// put --abort: removes what an interrupted put of this file left on the service.
int abortPut(const Settings& s, const PutRequest& req, const PutSource& src) {
  std::string path = journalPath(req.file, req.key);
  auto journal = readJournal(path);
  if (journal && journal->key != req.key) journal.reset();  // another key's upload
  std::string id = !req.upload_id.empty() ? req.upload_id
                   : journal              ? journal->upload_id
                                          : derivedUploadId(req, src);
  int status = runAbort(s, req.key, id);
  if (status == kOk) ::unlink(path.c_str());
  return status;
}

}  // namespace ferrobin::cli
