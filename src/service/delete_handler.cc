#include "admission/json_reader.h"
#include "admission/name_rules.h"
#include "admission/signature.h"
#include "base/blocking.h"
#include "base/log_text.h"
#include "base/process_log.h"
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

JsonObject deleteKeys(const std::vector<std::string>& keys, const Config& config) {
  const std::string& dir = config.Upload.Dir;
  JsonArray deleted, failed;
  auto fail = [&](const std::string& key, std::string reason) {
    failed.emplace_back(JsonObject{{"key", key}, {"reason", std::move(reason)}});
  };
  for (const auto& key : keys) {
    auto path = safePath(dir, key);
    if (auto r = checkChunkAreaKey(key, config.Upload.PrivateChunkArea); path && !r)
      path = r.error();
    if (!path) {
      fail(key, path.error().message);
      continue;
    }
    auto kind = statPath(*path);
    if (!kind) {
      fail(key, kind.error().message);
    } else if (*kind == PathKind::kMissing) {
      fail(key, kNotFound);
    } else if (*kind == PathKind::kDirectory) {
      fail(key, kIsDirectory);
    } else if (auto removed = removeFile(*path); !removed) {
      fail(key, removed.error().message);
    } else {
      deleted.emplace_back(key);
      logLine("deleted: " + logText(key));
    }
  }
  return JsonObject{{"deleted", std::move(deleted)}, {"failed", std::move(failed)}};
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
  if (request->Keys.empty()) co_return co_await answerError(exchange, 400, kKeysEmpty);
  JsonObject data = co_await runBlocking([&] { return deleteKeys(request->Keys, config); });
  co_await answerSuccess(exchange, std::move(data));
}

}  // namespace ferrobin
