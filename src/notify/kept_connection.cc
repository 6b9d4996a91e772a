#include "notify/kept_connection.h"

#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace ferrobin {

namespace {

namespace http = boost::beast::http;

constexpr size_t kAnswerKept = 512;
constexpr uint32_t kLongestHeader = 64 << 10;  // an answer's header, at most
constexpr uint64_t kLongestAnswer = 1 << 20;   // an answer's body, at most

std::string urlPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return {};
  std::string out = text;
  curl_free(text);
  return out;
}

// libcurl would take these from the environment for an http URL.
bool proxyFromEnvironment() {
  for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

using Clock = std::chrono::steady_clock;

}  // namespace

std::unique_ptr<KeptConnection> KeptConnection::forUrl(const std::string& url) {
  if (proxyFromEnvironment()) return nullptr;
  CURLU* parsed = curl_url();
  std::unique_ptr<KeptConnection> c;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      urlPart(parsed, CURLUPART_SCHEME) == "http" && urlPart(parsed, CURLUPART_USER).empty() &&
      urlPart(parsed, CURLUPART_PASSWORD).empty()) {
    c.reset(new KeptConnection);
    c->host_ = urlPart(parsed, CURLUPART_HOST);
    const std::string port = urlPart(parsed, CURLUPART_PORT);
    c->authority_ = port.empty() ? c->host_ : c->host_ + ":" + port;
    char* text = nullptr;
    c->port_ = port;
    if (c->port_.empty() &&
        curl_url_get(parsed, CURLUPART_PORT, &text, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      c->port_ = text;
      curl_free(text);
    }
    if (c->host_.size() > 2 && c->host_.front() == '[') {  // an IPv6 address
      c->host_ = c->host_.substr(1, c->host_.size() - 2);
    }
    c->target_ = urlPart(parsed, CURLUPART_PATH);
    if (const std::string query = urlPart(parsed, CURLUPART_QUERY); !query.empty()) {
      c->target_ += "?" + query;
    }
    if (c->target_.empty()) c->target_ = "/";
    if (c->host_.empty() || c->port_.empty()) c.reset();
  }
  curl_url_cleanup(parsed);
  return c;
}

KeptConnection::~KeptConnection() { drop(); }

void KeptConnection::drop() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  limit_ms_ = -1;
}

void KeptConnection::limitWaitsTo(std::chrono::steady_clock::duration left) {
  // (In whole milliseconds: a post's limit is then set again only when one took longer than 1 ms.)
  const int64_t ms =
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
  if (ms == limit_ms_) return;
  const timeval limit{.tv_sec = ms / 1000, .tv_usec = (ms % 1000) * 1000};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  limit_ms_ = ms;
}

bool KeptConnection::connectTo(int64_t timeout, std::string& failure) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int err = ::getaddrinfo(host_.c_str(), port_.c_str(), &hints, &found); err != 0) {
    failure = std::string("could not resolve the host: ") + ::gai_strerror(err);
    return false;
  }
  failure = "could not connect";
  for (addrinfo* a = found; a && fd_ < 0; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    bool connected = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    if (!connected && errno == EINPROGRESS) {
      pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
      int err = 0;
      socklen_t size = sizeof err;
      const int waited =
          ::poll(&p, 1, static_cast<int>(std::min<int64_t>(timeout, INT_MAX / 1000) * 1000));
      connected =
          waited == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) == 0 && err == 0;
      if (waited == 0) failure = "could not connect within " + std::to_string(timeout) + " s";
      if (!connected && err) failure = std::string("could not connect: ") + std::strerror(err);
    }
    const int blocking = 0, one = 1;
    if (!connected || ::ioctl(fd, FIONBIO, &blocking) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
      ::close(fd);
      continue;
    }
    fd_ = fd;
  }
  ::freeaddrinfo(found);
  return fd_ >= 0;
}

long KeptConnection::post(std::string_view headers, std::string_view body, int64_t timeout,
                          std::string& answer, std::string& failure) {
  auto answers = postAll({{headers, body}}, timeout, failure);
  if (answers.empty()) return 0;
  answer = std::move(answers[0].text);
  return answers[0].status;
}

std::vector<KeptConnection::Answer> KeptConnection::postAll(const std::vector<Request>& requests,
                                                            int64_t timeout, std::string& failure) {
  const auto deadline = Clock::now() + std::chrono::seconds(timeout);
  std::string out;
  for (const Request& r : requests) {
    out += "POST " + target_ + " HTTP/1.1\r\nHost: " + authority_ + "\r\n";
    out.append(r.headers);
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n";
    out.append(r.body);
  }
  std::vector<Answer> answers;
  // A kept connection the receiver closed meanwhile fails before any of the answer comes: the
  // posts are then made once more on a new one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool reused = fd_ >= 0;
    if (!reused && !connectTo(timeout, failure)) return answers;
    limitWaitsTo(deadline - Clock::now());
    bool sent = true, unsent_in_time = false;
    for (size_t done = 0; sent && done < out.size();) {
      const ssize_t put = ::send(fd_, out.data() + done, out.size() - done, MSG_NOSIGNAL);
      sent = put > 0;
      if (sent) done += static_cast<size_t>(put);
      unsent_in_time = !sent && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    std::optional<http::response_parser<http::string_body>> parser;
    auto fresh = [&parser] {
      parser.emplace();
      parser->header_limit(kLongestHeader);
      parser->body_limit(kLongestAnswer);
      parser->eager(true);
    };
    fresh();
    std::string received;
    bool any = false, closing = false;
    boost::beast::error_code ec;
    // Takes the answer the parser holds; false once no more can come on this connection.
    auto take = [&]() {
      const auto& message = parser->get();
      answers.push_back({.status = static_cast<long>(message.result_int()),
                         .text = message.body().substr(0, kAnswerKept)});
      closing = !message.keep_alive();
      fresh();
      return !closing && answers.size() < requests.size();
    };
    // (Read even when the requests could not all be sent: the receiver may have answered some
    // before it closed the connection.)
    while (!unsent_in_time && !closing && answers.size() < requests.size()) {
      if (any) limitWaitsTo(deadline - Clock::now());  // (the answers came in pieces)
      if (requests.size() > 1) {
        // Each piece of the answers acknowledged at once: a receiver that writes its answers (or
        // an answer's head and body) one by one with Nagle's algorithm on, as most do, holds each
        // until the one before is acknowledged, which a delayed acknowledgement would put off by
        // 40 ms.
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
      }
      char buf[4096];
      const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        ec = boost::beast::error_code(errno, boost::system::system_category());
        break;
      }
      if (got == 0) {  // closed: an answer ends here if it is one that runs to the close
        if (!received.empty() || parser->got_some()) {
          parser->put_eof(ec);
          if (!ec && parser->is_done()) take();
        }
        if (!ec) ec = http::error::partial_message;
        break;
      }
      any = true;
      received.append(buf, static_cast<size_t>(got));
      while (!received.empty()) {
        const size_t used = parser->put(boost::asio::buffer(received), ec);
        received.erase(0, used);
        if (ec == http::error::need_more) {
          ec = {};
          break;
        }
        if (ec) break;
        if (!parser->is_done()) continue;
        if (parser->get().result_int() / 100 == 1) {  // interim
          fresh();
        } else if (!take()) {
          break;
        }
      }
      if (ec) break;
      if (Clock::now() > deadline) {
        ec = boost::beast::error_code(ETIMEDOUT, boost::system::system_category());
        break;
      }
    }
    if (sent && answers.size() == requests.size() && !closing && received.empty()) {
      return answers;
    }
    drop();
    const bool timed_out = ec.value() == EAGAIN || ec.value() == ETIMEDOUT;
    if (!answers.empty() || closing) {
      // Unanswered in time after answers came: a receiver that does not read pipelined requests.
      if (timed_out) pipelines_ = false;
      if (answers.size() < requests.size()) {
        failure = timed_out ? "no answer within " + std::to_string(timeout) + " s"
                            : "the connection ended";
      }
      return answers;
    }
    if (reused && !any &&
        (!sent || ec.value() == ECONNRESET || ec == http::error::partial_message)) {
      continue;
    }
    if (!sent) {
      failure = "could not send the request";
    } else if (timed_out) {
      failure = "no answer within " + std::to_string(timeout) + " s";
    } else {
      failure = "no answer: " + ec.message();
    }
    return answers;
  }
  return answers;
}

}  // namespace ferrobin
