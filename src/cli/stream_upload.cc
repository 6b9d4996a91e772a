#include "cli/stream_upload.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "admission/signature.h"
#include "base/crc32c.h"
#include "base/sha256.h"
#include "cli/digests.h"
#include "cli/interruption.h"
#include "cli/progress.h"
#include "cli/report.h"
#include "cli/requests.h"
#include "cli/retries.h"

namespace ferrobin::cli {
namespace {

// Reads up to `size` bytes of the stream `fd`; fewer only where it ends. -1 on a read error.
int64_t readFull(int fd, char* buffer, size_t size) {
  size_t filled = 0;
  while (filled < size) {
    ssize_t n = ::read(fd, buffer + filled, size - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(filled);
}

std::string randomUploadId() {
  std::random_device rd;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x%08x%08x%08x", rd(), rd(), rd(), rd());
  return buf;
}

// A part of a stream, read and waiting to be sent.
struct StreamPart {
  int64_t number = 0;
  std::unique_ptr<char[]> data;
  uint64_t size = 0;
  std::string sha256 = {};
  std::string crc32c = {};
};

// Sends the parts of a stream as the reader hands them over, from several threads. At most
// `slots` parts are held at once: the reader waits for a sent part's buffer before reading on.
class StreamSender {
 public:
  StreamSender(const Settings& s, const PutRequest& req, std::string upload_id)
      : settings_(s), req_(req), upload_id_(std::move(upload_id)) {
    for (int i = 0; i < std::max(1, req.parallel); ++i) threads_.emplace_back([this] { work(); });
  }
  ~StreamSender() { finish(); }

  // A buffer for the next part; waits while every slot is taken. Null when sending failed.
  std::unique_ptr<char[]> buffer() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !free_.empty() || allocated_ < slots() || failed(); });
    if (failed()) return nullptr;
    if (!free_.empty()) {
      auto b = std::move(free_.back());
      free_.pop_back();
      return b;
    }
    ++allocated_;
    return std::make_unique<char[]>(req_.part_size);
  }
  void send(StreamPart part) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(part));
    }
    cv_.notify_all();
  }
  // Waits until every part handed over is sent or sending failed; kOk or the failure's status.
  int finish() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
    return failure_;
  }
  const std::string& failureText() const { return failure_text_; }
  uint64_t sent() const { return sent_.load(); }

 private:
  size_t slots() const { return static_cast<size_t>(std::max(2, req_.parallel)); }
  bool failed() const { return failure_ != kOk; }

  void work() {
    PutClient client(req_);
    while (true) {
      StreamPart part;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !queue_.empty() || ended_ || failed(); });
        if (queue_.empty() || failed()) return;
        part = std::move(queue_.front());
        queue_.pop_front();
      }
      RequestOptions options{.key = req_.key,
                             .upload_id = upload_id_,
                             .part = part.number,
                             .sha256 = part.sha256,
                             .crc32c = part.crc32c};
      HttpResult r = withRetries(req_, "part " + std::to_string(part.number), [&] {
        std::string url = signedUrl(settings_, options, attemptGrant(Action::kUpload));
        return client.putData(url, part.data.get(), part.size, nullptr);
      });
      std::lock_guard lock(mutex_);
      if (r.status == 200) {
        sent_ += part.size;
        free_.push_back(std::move(part.data));
      } else if (!failed()) {
        failure_ = r.status == 0 ? kNetwork : kRefused;
        failure_text_ = r.status == 0
                            ? "cannot reach " + serviceRoot(settings_) + ": " + r.network_error
                            : refusalReport(settings_, r);
      }
      cv_.notify_all();
    }
  }

  const Settings& settings_;
  const PutRequest& req_;
  const std::string upload_id_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<StreamPart> queue_;
  std::vector<std::unique_ptr<char[]>> free_;
  size_t allocated_ = 0;
  bool ended_ = false;
  int failure_ = kOk;
  std::string failure_text_;
  std::atomic<uint64_t> sent_{0};
  std::vector<std::thread> threads_;
};

// A stream within one part: one single upload from memory.
int putStreamWhole(const Settings& s, const PutRequest& req, const char* data, uint64_t size) {
  RequestOptions options{.key = req.key};
  if (req.checksum == Checksum::kSha256) options.sha256 = sha256Hex({data, size});
  if (req.checksum == Checksum::kCrc32c) options.crc32c = crc32cHex(crc32c(data, size));
  PutClient client(req);
  auto start = Clock::now();
  HttpResult r = withRetries(req, "upload", [&] {
    return client.putData(signedUrl(s, options, attemptGrant(Action::kUpload)), data, size,
                          nullptr);
  });
  if (r.status == 0) return reportNetworkFailure(s, r);
  if (r.status != 200) return reportRefusal(s, r);
  reportStored(s, req,
               Stored{.size = size, .parts = 1, .sha256 = options.sha256, .crc32c = options.crc32c},
               size, std::chrono::duration<double>(Clock::now() - start).count());
  return kOk;
}

}  // namespace

namespace {

// The checksum of each part of a stream as it is handed over, and the whole stream's: the
// SHA-256 fed again, the CRC-32C composed from the parts'.
class StreamChecksum {
 public:
  explicit StreamChecksum(Checksum kind) : kind_(kind) {}
  void add(StreamPart& part) {
    if (kind_ == Checksum::kSha256) {
      whole_.update(part.data.get(), part.size);
      part.sha256 = sha256Hex({part.data.get(), part.size});
    }
    if (kind_ == Checksum::kCrc32c) {
      const uint32_t crc = crc32c(part.data.get(), part.size);
      whole_crc_.append(crc, part.size);
      part.crc32c = crc32cHex(crc);
    }
  }
  void finish(Stored& done) {
    if (kind_ == Checksum::kSha256) done.sha256 = whole_.finishHex();
    if (kind_ == Checksum::kCrc32c) done.crc32c = crc32cHex(whole_crc_.value());
  }

 private:
  Checksum kind_;
  Sha256 whole_;
  Crc32c whole_crc_;
};

// Sends the stream's parts, the first two read already, then the rest as they are read; counts
// them and their bytes into `done`. kOk, or the failure's status (reported).
int sendStreamParts(const Settings& s, const PutRequest& req, int fd, StreamPart first,
                    StreamPart second, StreamChecksum& checksum, Stored& done) {
  StreamSender sender(s, req, done.upload_id);
  auto hand_over = [&](StreamPart part) {
    done.size += part.size;
    done.parts = part.number;
    checksum.add(part);
    sender.send(std::move(part));
  };
  bool more = second.size == req.part_size;
  hand_over(std::move(first));
  hand_over(std::move(second));
  bool unread = false;
  while (more) {
    auto buffer = sender.buffer();
    if (!buffer) break;
    int64_t n = readFull(fd, buffer.get(), req.part_size);
    unread = n < 0;
    if (n <= 0) break;
    more = static_cast<uint64_t>(n) == req.part_size;
    hand_over(StreamPart{done.parts + 1, std::move(buffer), static_cast<uint64_t>(n)});
  }
  int status = sender.finish();
  holdWhileStopping();
  if (status != kOk) reportError(sender.failureText());
  if (status == kOk && unread) status = unreadable(req);
  return status;
}

// Completes the stream's upload; kOk, or the failure's status (reported). A 413 removes what was
// sent and is final (kRefused, with `removed` set).
int completeStream(const Settings& s, const PutRequest& req, const Stored& done, bool& removed) {
  HttpResult r = completeUpload(s, req, done.upload_id, done.sha256, done.crc32c);
  if (r.status == 0) return reportNetworkFailure(s, r);
  if (r.status == 413) {
    reportRefusal(s, r);
    abortTooLarge(s, req.key, done.upload_id);
    removed = true;
    return kRefused;
  }
  if (r.status != 200) return reportRefusal(s, r);
  return kOk;
}

}  // namespace

int putStream(const Settings& s, const PutRequest& req, int fd) {
  auto first = std::make_unique<char[]>(req.part_size);
  int64_t first_size = readFull(fd, first.get(), req.part_size);
  if (first_size < 0) return unreadable(req);
  if (static_cast<uint64_t>(first_size) < req.part_size) {
    return putStreamWhole(s, req, first.get(), static_cast<uint64_t>(first_size));
  }
  auto second = std::make_unique<char[]>(req.part_size);
  int64_t second_size = readFull(fd, second.get(), req.part_size);
  if (second_size < 0) return unreadable(req);
  if (second_size == 0) return putStreamWhole(s, req, first.get(), req.part_size);

  Stored done{.size = 0, .parts = 0, .upload_id = randomUploadId()};
  announceStreamUpload(done.upload_id);
  auto start = Clock::now();
  StreamChecksum checksum(req.checksum);
  int status = sendStreamParts(s, req, fd, StreamPart{1, std::move(first), req.part_size},
                               StreamPart{2, std::move(second), static_cast<uint64_t>(second_size)},
                               checksum, done);
  bool removed = false;
  if (status == kOk) {
    checksum.finish(done);
    status = completeStream(s, req, done, removed);
  }
  if (status != kOk && !removed) {
    holdWhileStopping();
    HttpClient client;
    abortUpload(client, s, req.key, done.upload_id);
    std::fprintf(stderr,
                 "a stream cannot be read again, so this upload cannot resume: what was "
                 "sent of upload %s is removed\n",
                 done.upload_id.c_str());
  }
  if (status != kOk) return status;
  reportStored(s, req, done, done.size,
               std::chrono::duration<double>(Clock::now() - start).count());
  return kOk;
}

}  // namespace ferrobin::cli
