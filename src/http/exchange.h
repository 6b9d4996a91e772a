#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/http_request.h"
#include "http/query.h"

namespace ferrobin {

template <class T = void>
using Task = boost::asio::awaitable<T>;

// One request and its answer, as every handler and middleware sees it. The HTTP front implements
// the body stream and the answer; tests implement them without sockets.
class Exchange {
 public:
  explicit Exchange(RequestHead head, std::string peer)
      : head_(std::move(head)), peer_(std::move(peer)) {}
  virtual ~Exchange() = default;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  const RequestHead& head() const { return head_; }
  std::string_view method() const { return head_.method; }
  std::string_view path() const { return head_.path; }
  std::string_view rawQuery() const { return head_.raw_query; }
  std::string_view header(std::string_view name) const { return head_.header(name); }
  const std::vector<HeaderField>& headers() const { return head_.headers; }
  // The TCP peer as "host:port" ("[v6]:port" for IPv6).
  std::string_view peer() const { return peer_; }

  // The query parameters, parsed on first use and kept for the rest of the request.
  const QueryParams& query() {
    if (!query_) query_ = QueryParams::parse(head_.raw_query);
    return *query_;
  }

  // Reads the next body bytes into `out`: the count, 0 once the body has ended, or the text of a
  // failed read. The first call sends the 100 Continue interim answer a client asked for.
  virtual Task<Result<size_t>> readBody(std::span<char> out) = 0;

  // Sends the answer: status line, headers and the whole body, once. A failed write is attached
  // to the request as an error.
  virtual Task<void> send(int status, std::string content_type, std::string body) = 0;

  // Adds a header line to the answer (before send).
  void addResponseHeader(std::string name, std::string value) {
    response_headers_.push_back({std::move(name), std::move(value)});
  }

  // The length an answer to HEAD announces: that of the body a GET would get (the answer's own
  // body, which HEAD never sends, otherwise).
  void setHeadLength(uint64_t length) { head_length_ = length; }

  bool headerSent() const { return header_sent_; }
  // The status recorded for the answer: 200 unless set otherwise.
  int status() const { return status_; }
  void setStatus(int status) { status_ = status; }

  // Whether the client closed the connection before its request body was whole.
  bool clientGone() const { return client_gone_; }

  void attachError(std::string text) { errors_.push_back(std::move(text)); }
  const std::vector<std::string>& errors() const { return errors_; }

 protected:
  RequestHead head_;
  std::string peer_;
  std::optional<QueryParams> query_;
  std::vector<HeaderField> response_headers_;
  std::optional<uint64_t> head_length_;
  bool header_sent_ = false;
  int status_ = 200;
  bool client_gone_ = false;
  std::vector<std::string> errors_;
};

// A route handler: answers the exchange at most once.
using Handler = std::function<Task<void>(Exchange&)>;

// A middleware: does its part and runs `next`, the rest of the chain. `next` outlives the call.
using Middleware = std::function<Task<void>(Exchange&, const Handler& next)>;

}  // namespace ferrobin
