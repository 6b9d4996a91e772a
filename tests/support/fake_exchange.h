/*
 * Lets a test run a request handler with no network: the constructor splits the target into path
 * and query, readBody hands out the given body in pieces, and send stores status, type and body
 * for the test to check. runTask drives the coroutine on the calling thread.
 */
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <exception>
#include <string>

#include "http/exchange.h"

namespace ferrobin::testing {

// An exchange without a socket: the body is a string, the answer is recorded.
class FakeExchange : public Exchange {
 public:
  FakeExchange(std::string method, std::string target, std::string body = "",
               std::vector<HeaderField> headers = {})
      : Exchange(makeHead(std::move(method), std::move(target), std::move(headers)),
                 "127.0.0.1:5555"),
        body_(std::move(body)) {}

  // Returns 0 once the body is used up. A body of 5 bytes read with a span of 3 gives 3, 2, then
  // 0.
  Task<Result<size_t>> readBody(std::span<char> out) override {
    body_reads_++;
    size_t n = std::min(out.size(), body_.size() - offset_);
    std::memcpy(out.data(), body_.data() + offset_, n);
    offset_ += n;
    co_return n;
  }
  Task<void> send(int status, std::string content_type, std::string body) override {
    sends_++;
    // These two fields are inherited, so they must be kept up to date along with the sent_ copies.
    status_ = status;
    header_sent_ = true;
    sent_status = status;
    sent_type = std::move(content_type);
    sent_body = std::move(body);
    co_return;
  }
  const std::vector<HeaderField>& responseHeaders() const { return response_headers_; }

  int sends_ = 0;
  int body_reads_ = 0;
  int sent_status = 0;
  std::string sent_type, sent_body;

 private:
  static RequestHead makeHead(std::string method, std::string target,
                              std::vector<HeaderField> headers) {
    RequestHead h;
    h.method = std::move(method);
    h.target = target;
    // "/a?b=1" gives path "/a" and raw_query "b=1"; with no '?', q is npos and substr takes the
    // whole target.
    size_t q = target.find('?');
    h.path = target.substr(0, q);
    if (q != std::string::npos) h.raw_query = target.substr(q + 1);
    h.headers = std::move(headers);
    return h;
  }
  std::string body_;
  size_t offset_ = 0;
};

// Runs one coroutine to its end on a private I/O context, rethrowing what escapes it.
template <class Awaitable>
void runTask(Awaitable task) {
  boost::asio::io_context ctx;
  std::exception_ptr failure;
  // The handler just stores the exception, so that it is rethrown after run() has returned.
  boost::asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e) { failure = e; });
  ctx.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace ferrobin::testing
