#include <algorithm>
#include <charconv>
#include <thread>
#include <vector>

#include "base/blocking.h"
#include "base/percent.h"
#include "base/shared_work.h"
#include "s3/s3_checksum.h"
#include "s3/s3_operations.h"
#include "store/kept_digest.h"
#include "store/key_walk.h"

namespace ferrobin {

namespace {

constexpr int64_t kMaxKeys = 1000;

// A continuation token: where the last page ended, a key ("K") or a common prefix ("P"), in
// base64. Opaque to clients, and only ever read as a position.
std::string tokenOf(const std::string& last, bool folded) {
  return base64Encode((folded ? "P" : "K") + last);
}

struct Position {
  std::string after;
  bool folded = false;
};

std::optional<Position> positionOf(std::string_view token) {
  auto raw = base64Decode(token);
  if (!raw || raw->empty() || ((*raw)[0] != 'K' && (*raw)[0] != 'P')) return std::nullopt;
  return Position{raw->substr(1), (*raw)[0] == 'P'};
}

// What one page of a listing asks.
struct ListRequest {
  bool v2 = true;
  std::string prefix, delimiter, start;  // start: start-after (v2) or marker (v1)
  std::string token;                     // continuation-token (v2)
  int64_t max_keys = kMaxKeys;
  bool url_encoded = false;
};

struct Page {
  std::string contents;  // <Contents> and <CommonPrefixes> elements, in order
  int64_t count = 0;
  bool truncated = false;
  std::string last;  // the last key or common prefix listed
  bool last_folded = false;
};

// A page's entry as the walk found it: a common prefix, or a file to be looked at.
struct Listed {
  std::string key;  // or the common prefix
  bool common = false;
  uint64_t size = 0;
  int64_t modified_ns = 0;
  std::string path = {};
  std::optional<std::string> etag = {};  // none for what is no regular file (now)
};

// The ETags of a page's files are taken on a thread a core (at most this many), each thread a
// share of at least kEtagsPerThread: each is a call that waits on the file system (a kept one's
// attribute), or the reading of a file stored without one.
constexpr unsigned kEtagThreads = 4;
constexpr size_t kEtagsPerThread = 64;

// Looks at a file the walk named: its size, time and ETag; none when it is no regular file (now).
void lookAt(Listed& file) {
  auto got = fileEtag(file.path);
  if (!got) return;
  file.size = got->size;
  file.modified_ns = got->modified_ns;
  file.etag = std::move(got->etag);
}

// Lists one page: the files of `dir` in key order from the request's position.
Page listPage(const std::string& dir, const ListRequest& request, const Position& from) {
  KeyWalk walk{.prefix = request.prefix,
               .after = from.after,
               .after_is_folded = from.folded,
               .fold_directories = request.delimiter == "/",
               .files_unlooked = true};
  std::vector<Listed> listed;
  bool truncated = false;
  std::string last_prefix;
  walkKeys(dir, walk, [&](const WalkedKey& found) {
    std::string common;
    if (found.folded) {
      common = found.key;
    } else if (!request.delimiter.empty()) {
      const size_t at = found.key.find(request.delimiter, request.prefix.size());
      if (at != std::string::npos) common = found.key.substr(0, at + request.delimiter.size());
    }
    if (!common.empty() && common == last_prefix) return true;  // folded already
    if (static_cast<int64_t>(listed.size()) == request.max_keys) {
      truncated = true;
      return false;
    }
    if (!common.empty()) {
      last_prefix = common;
      listed.push_back(Listed{.key = std::move(common), .common = true});
    } else {
      listed.push_back(Listed{.key = found.key, .path = found.path});
    }
    return true;
  });
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kEtagThreads);
  shareWork(listed.size(), threads, kEtagsPerThread, [&listed](size_t i) {
    if (!listed[i].common) lookAt(listed[i]);
  });
  auto text = [&request](const std::string& value) {
    return request.url_encoded ? percentEncode(value) : value;
  };
  Page page;
  page.truncated = truncated;
  for (const Listed& entry : listed) {
    // (The last position stays the last entry walked, listed or gone: the next page goes on
    // after it.)
    page.last = entry.key;
    page.last_folded = entry.common;
    if (entry.common) {
      page.contents +=
          "<CommonPrefixes>" + xmlElement("Prefix", text(entry.key)) + "</CommonPrefixes>";
    } else if (entry.etag) {
      page.contents += "<Contents>" + xmlElement("Key", text(entry.key)) +
                       xmlElement("LastModified", isoTime(entry.modified_ns / 1'000'000'000)) +
                       xmlElement("ETag", "\"" + *entry.etag + "\"") +
                       xmlElement("Size", std::to_string(entry.size)) +
                       "<StorageClass>STANDARD</StorageClass></Contents>";
    } else {
      continue;  // gone meanwhile, or no regular file
    }
    ++page.count;
  }
  return page;
}

}  // namespace

Task<void> listObjects(S3Call& call, bool v2) {
  const QueryParams& query = call.ex.query();
  ListRequest request{.v2 = v2,
                      .prefix = std::string(query.get("prefix").value_or("")),
                      .delimiter = std::string(query.get("delimiter").value_or("")),
                      .start = std::string(query.get(v2 ? "start-after" : "marker").value_or("")),
                      .token = std::string(query.get("continuation-token").value_or(""))};
  if (auto max = query.get("max-keys")) {
    int64_t value = -1;
    auto [end, ec] = std::from_chars(max->data(), max->data() + max->size(), value);
    if (ec != std::errc() || end != max->data() + max->size() || value < 0) {
      co_return co_await call.fail(400, "InvalidArgument",
                                   "Provided max-keys not an integer or within integer range");
    }
    request.max_keys = std::min(value, kMaxKeys);
  }
  if (auto encoding = query.get("encoding-type")) {
    if (*encoding != "url") {
      co_return co_await call.fail(400, "InvalidArgument",
                                   "Invalid Encoding Method specified in Request");
    }
    request.url_encoded = true;
  }
  Position from{request.start, false};
  if (!request.token.empty()) {
    auto position = positionOf(request.token);
    if (!position) {
      co_return co_await call.fail(400, "InvalidArgument",
                                   "The continuation token provided is incorrect");
    }
    from = std::move(*position);
  }
  const std::string dir = call.config.Upload.Dir;
  // (max-keys=0 lists nothing and is no truncated page: there is no position to go on from.)
  Page page;
  if (request.max_keys > 0) {
    page = co_await runBlocking([&] { return listPage(dir, request, from); });
  }
  auto text = [&request](const std::string& value) {
    return request.url_encoded ? percentEncode(value) : value;
  };
  std::string body = xmlRoot("ListBucketResult") + xmlElement("Name", call.address.bucket) +
                     xmlElement("Prefix", text(request.prefix));
  if (v2) {
    if (!request.token.empty()) body += xmlElement("ContinuationToken", request.token);
    if (!request.start.empty()) body += xmlElement("StartAfter", text(request.start));
    body += xmlElement("KeyCount", std::to_string(page.count));
  } else {
    body += xmlElement("Marker", text(request.start));
  }
  body += xmlElement("MaxKeys", std::to_string(request.max_keys));
  if (!request.delimiter.empty()) body += xmlElement("Delimiter", text(request.delimiter));
  if (request.url_encoded) body += xmlElement("EncodingType", "url");
  body += xmlElement("IsTruncated", page.truncated ? "true" : "false");
  if (page.truncated && v2) {
    body += xmlElement("NextContinuationToken", tokenOf(page.last, page.last_folded));
  } else if (page.truncated && !request.delimiter.empty()) {
    body += xmlElement("NextMarker", text(page.last));
  }
  body += page.contents + "</ListBucketResult>";
  co_await call.answerXml(std::move(body));
}

}  // namespace ferrobin
