#include "cli/http_client.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace ferrobin::cli {
namespace {

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

using Clock = std::chrono::steady_clock;

// When a transfer last moved a byte either way; it is given up once nothing moved for `limit`.
// (libcurl's own low-speed limit averages over several seconds, so a stall after a burst shows
// only seconds late.)
// A transfer is also given up when the client's owner cancels it.
struct StallWatch {
  std::chrono::seconds limit;  // 0: no stall limit
  curl_off_t up, down;
  Clock::time_point moved;
  bool stalled;
  const std::atomic<bool>* cancel;
};

int watchProgress(void* p, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* w = static_cast<StallWatch*>(p);
  if (w->cancel && w->cancel->load()) return 1;
  auto now = Clock::now();
  if (up != w->up || down != w->down) {
    w->up = up;
    w->down = down;
    w->moved = now;
    return 0;
  }
  if (w->limit.count() == 0 || now - w->moved < w->limit) return 0;
  w->stalled = true;
  return 1;  // ends the transfer with CURLE_ABORTED_BY_CALLBACK
}

}  // namespace

// A body being sent: a range of an open file, or bytes in memory.
struct HttpClient::BodySource {
  int fd;
  const char* data;  // when not null, the body's bytes; `offset` counts into them
  off_t offset;
  uint64_t left;
  std::atomic<uint64_t>* sent;
  off_t start = offset;    // where the body begins
  uint64_t length = left;  // its whole length
};

namespace {

size_t readRange(char* buffer, size_t size, size_t n, void* p) {
  auto* r = static_cast<HttpClient::BodySource*>(p);
  size_t want = static_cast<size_t>(std::min<uint64_t>(size * n, r->left));
  if (want == 0) return 0;
  ssize_t got = static_cast<ssize_t>(want);
  if (r->data) {
    std::memcpy(buffer, r->data + r->offset, want);
  } else {
    got = ::pread(r->fd, buffer, want, r->offset);
  }
  if (got <= 0) return CURL_READFUNC_ABORT;
  r->offset += got;
  r->left -= static_cast<uint64_t>(got);
  if (r->sent) r->sent->fetch_add(static_cast<uint64_t>(got));
  return static_cast<size_t>(got);
}

// Goes back in the body when libcurl must send it again (a kept-alive connection that the server
// closed meanwhile, say), which it otherwise fails with "necessary data rewind wasn't possible".
int seekRange(void* p, curl_off_t to, int origin) {
  auto* r = static_cast<HttpClient::BodySource*>(p);
  if (origin != SEEK_SET || to < 0 || static_cast<uint64_t>(to) > r->length) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  const uint64_t was_sent = r->length - r->left;
  if (r->sent) r->sent->fetch_sub(was_sent);
  r->offset = r->start + static_cast<off_t>(to);
  r->left = r->length - static_cast<uint64_t>(to);
  if (r->sent) r->sent->fetch_add(static_cast<uint64_t>(to));
  return CURL_SEEKFUNC_OK;
}

}  // namespace

HttpClient::HttpClient() : curl_(curl_easy_init()) {}
HttpClient::~HttpClient() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

HttpResult HttpClient::perform(const std::string& url) {
  CURL* c = static_cast<CURL*>(curl_);
  HttpResult result;
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
  StallWatch watch{
      std::chrono::seconds(std::max(0L, stall_seconds_)), -1, -1, Clock::now(), false, cancel_};
  if (stall_seconds_ > 0 || cancel_) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, watchProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &watch);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) {
    result.network_error = error[0] ? error : curl_easy_strerror(code);
    result.refused = code == CURLE_COULDNT_CONNECT;
    result.stalled = watch.stalled;
    if (watch.stalled) {
      result.network_error = "nothing moved for " + std::to_string(stall_seconds_) + " s";
    }
    result.body.clear();
    return result;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
  return result;
}

HttpResult HttpClient::get(const std::string& url) {
  CURL* c = static_cast<CURL*>(curl_);
  curl_easy_reset(c);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  return perform(url);
}

HttpResult HttpClient::post(const std::string& url, const std::string& body) {
  CURL* c = static_cast<CURL*>(curl_);
  curl_easy_reset(c);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  HttpResult r = perform(url);
  curl_slist_free_all(headers);
  return r;
}

HttpResult HttpClient::putFile(const std::string& url, int fd, off_t offset, uint64_t length,
                               std::atomic<uint64_t>* sent) {
  BodySource source{fd, nullptr, offset, length, sent};
  return put(url, source);
}

HttpResult HttpClient::putData(const std::string& url, const char* data, uint64_t length,
                               std::atomic<uint64_t>* sent) {
  BodySource source{-1, data, 0, length, sent};
  return put(url, source);
}

HttpResult HttpClient::put(const std::string& url, BodySource& range) {
  const uint64_t length = range.left;
  std::atomic<uint64_t>* sent = range.sent;
  CURL* c = static_cast<CURL*>(curl_);
  curl_easy_reset(c);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, readRange);
  curl_easy_setopt(c, CURLOPT_READDATA, &range);
  curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, seekRange);
  curl_easy_setopt(c, CURLOPT_SEEKDATA, &range);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length));
  curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
  // No 100-continue round trip: the signature is checked before the body is read anyway.
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  HttpResult r = perform(url);
  curl_slist_free_all(headers);
  if (r.status == 0 && sent) sent->fetch_sub(length - range.left);
  return r;
}

}  // namespace ferrobin::cli
