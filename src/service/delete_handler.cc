#include "admission/json_reader.h"
#include "admission/name_rules.h"
#include "admission/signature.h"
#include "base/blocking.h"
#include "base/log_text.h"
#include "base/memory.h"
#include "base/process_log.h"
#include "notify/request_events.h"
#include "service/envelope.h"
#include "service/handlers.h"
#include "service/signed_request.h"
#include "store/chunk_area.h"
#include "store/fs_calls.h"
#include "store/pending_file.h"

namespace ferrobin {

namespace {

constexpr const char* kInvalidBodyPrefix = "invalid request body: ";
constexpr const char* kKeysEmpty = "keys is empty";
constexpr const char* kBodyTooLarge = "request body too large";
constexpr const char* kNotFound = "not found";
constexpr const char* kIsDirectory = "is a directory";
// The body is read at most this far; a list of keys that does not end within it is refused.
constexpr size_t kMaxDeleteBody = 8u << 20;
// A batch past this many keys gives the memory it used back to the system afterwards.
constexpr size_t kLargeBatch = 10000;

// The answer's data, written as text while the keys are worked through rather than built as a
// value and encoded afterwards: a body of millions of keys would hold hundreds of bytes per key
// at once that way. The members come in the order the JSON writer puts them.
struct DeleteOutcome {
  std::string deleted;  // ,"key" for each key deleted
  std::string failed;   // ,{"key":...,"reason":...} for each key not deleted
};

DeleteOutcome deleteKeys(const DeleteRequest& request, const Config& config,
                         const std::string& client) {
  const std::string& dir = config.Upload.Dir;
  DeleteOutcome out;
  auto fail = [&](const std::string& key, std::string_view reason) {
    out.failed += ",{\"key\":";
    appendJsonString(out.failed, key);
    out.failed += ",\"reason\":";
    appendJsonString(out.failed, reason);
    out.failed += '}';
  };
  request.forEachKey([&](const std::string& key) {
    auto path = safePath(dir, key);
    if (auto r = checkChunkAreaKey(key, config.Upload.PrivateChunkArea); path && !r)
      path = r.error();
    if (!path) {
      fail(key, path.error().message);
      return;
    }
    auto kind = statPath(*path);
    if (!kind) {
      fail(key, pathsAsConfigured(kind.error().message, dir));
    } else if (*kind == PathKind::kMissing) {
      fail(key, kNotFound);
    } else if (*kind == PathKind::kDirectory) {
      fail(key, kIsDirectory);
    } else if (auto removed = removeFile(*path); !removed) {
      fail(key, pathsAsConfigured(removed.error().message, dir));
    } else {
      out.deleted += ',';
      appendJsonString(out.deleted, key);
      logLine("deleted: " + logText(key));
      if (notifierOn()) {
        queueEventOrLog(NotifyEvent{
            .type = "deleted", .key = key, .route = "POST /upload/delete", .client = client});
      }
    }
  });
  return out;
}

// The success envelope of {"deleted":[...],"failed":[...]}, the two lists given up as they are
// copied in.
std::string encodeOutcome(DeleteOutcome outcome) {
  auto list = [](std::string& text) { return std::string_view(text).substr(text.empty() ? 0 : 1); };
  std::string data;
  data.reserve(outcome.deleted.size() + outcome.failed.size() + 64);
  data += kSuccessOpen;
  data += "{\"deleted\":[";
  data += list(outcome.deleted);
  std::string().swap(outcome.deleted);
  data += "],\"failed\":[";
  data += list(outcome.failed);
  std::string().swap(outcome.failed);
  data += "]}";
  data += kSuccessClose;
  return data;
}

}  // namespace

Task<void> handleDelete(Exchange& exchange, const Config& config) {
  auto options = admitRequest(exchange, config, Action::kDelete);
  if (!options) co_return co_await answerError(exchange, 403, options.error().message);

  std::string body;
  bool over = false;
  while (true) {
    size_t old = body.size();
    body.resize(old + 64 * 1024);
    auto n = co_await exchange.readBody(std::span<char>(body.data() + old, body.size() - old));
    if (!n) {
      body.resize(old);
      std::string message = kInvalidBodyPrefix + n.error().message;
      co_return co_await answerError(exchange, 400, message);
    }
    body.resize(old + *n);
    if (*n == 0) break;
    if (body.size() > kMaxDeleteBody) {
      over = true;
      break;
    }
  }
  if (over) {
    body.resize(kMaxDeleteBody);
    if (scanFirstValue(body) != StreamValueState::kComplete) {
      co_return co_await answerError(exchange, 413, kBodyTooLarge);
    }
  }
  if (!options->BodySha256.empty() && !bodyMatches(options->BodySha256, body)) {
    co_return co_await answerError(exchange, 403, kBodyMismatch);
  }
  auto request = decodeDeleteRequest(body);
  if (!request) {
    std::string message = kInvalidBodyPrefix + request.error().message;
    co_return co_await answerError(exchange, 400, message);
  }
  if (request->empty()) co_return co_await answerError(exchange, 400, kKeysEmpty);
  const std::string client = eventClient(exchange);
  auto data =
      co_await runBlocking([&] { return encodeOutcome(deleteKeys(*request, config, client)); });
  std::string().swap(body);
  const bool large = request->size() > kLargeBatch;
  co_await answerJsonText(exchange, 200, std::move(data));
  // A batch of millions of keys leaves tens of megabytes free in the allocator's pools: hand them
  // back to the system rather than keep them as the process's size from now on.
  if (large) releaseFreeMemory();
}

}  // namespace ferrobin
