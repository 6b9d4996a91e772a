#include "http/connection.h"

#include <fcntl.h>

#include <array>
#include <boost/asio/write.hpp>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/blocking.h"
#include "base/process_log.h"
#include "base/speed_tricks.h"
#include "base/utf8.h"
#include "http/answer_head.h"

namespace ferrobin {

void keepFromChildren(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

std::string endpointText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

std::string errorText(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return errnoText(ec.value());
  return ec.message();
}

namespace {

constexpr size_t kUnreadBodyLimit = 256 * 1024;
// Empty lines ignored before a request line.
constexpr int kIgnoredEmptyLines = 4;
constexpr size_t kChunkedReadSize = 16 * 1024;
constexpr size_t kIdleReadSize = 256;

}  // namespace

// The exchange of one request on a connection.
class ConnExchange final : public Exchange {
 public:
  ConnExchange(Connection& conn, RequestHead head, std::string peer)
      : Exchange(std::move(head), std::move(peer)), conn_(conn) {
    remaining_ = head_.content_length;
    body_done_ = head_.body_kind == BodyKind::kNone;
  }
  Task<Result<size_t>> readBody(std::span<char> out) override;
  // The error of a failed body read: the client gone, or the read's own failure.
  Error readFailure(const error_code& ec);
  Task<void> send(int status, std::string content_type, std::string body) override;

  bool bodyDone() const { return body_done_; }

 private:
  // Before an answer to a request whose body was not read whole: reads and drops a short rest so
  // the connection can serve the next request, or marks it to close after the answer.
  Task<void> drainOrCloseUnreadBody();
  // Writes an answer too long for one framed piece: the head, then the body chunked or unframed.
  Task<boost::system::error_code> writeLongAnswer(std::string head, std::string body, bool chunked);

  Connection& conn_;
  uint64_t remaining_ = 0;
  ChunkedDecoder chunked_;
  bool body_done_ = false;
  bool body_started_ = false;
  bool body_failed_ = false;
};

Task<std::pair<error_code, size_t>> Connection::readSome(std::span<char> into, bool idle) {
  if (read_deadline_ != Clock::time_point::max() && Clock::now() >= read_deadline_) {
    co_return std::pair{error_code(asio::error::timed_out), size_t{0}};
  }
  pending_ = Op::kRead;
  auto [ec, n] = co_await socket_.asyncReadSome(into.data(), into.size(), idle, kUseTuple);
  pending_ = Op::kNone;
  if (ec == asio::error::operation_aborted && timed_out_) ec = asio::error::timed_out;
  co_return std::pair{ec, n};
}

Task<error_code> Connection::writeOne(asio::const_buffer buffer) {
  if (write_deadline_ != Clock::time_point::max() && Clock::now() >= write_deadline_) {
    co_return error_code(asio::error::timed_out);
  }
  // A small answer nearly always fits the socket's send buffer: written here and now, the
  // coroutine goes on without queueing behind every other connection of this thread.
  error_code now_ec;
  size_t written = socket_.write_some(buffer, now_ec);
  if (!now_ec && written == buffer.size()) co_return error_code{};
  if (now_ec && now_ec != asio::error::would_block && now_ec != asio::error::try_again) {
    co_return now_ec;
  }
  if (!now_ec) buffer += written;
  std::array<asio::const_buffer, 1> rest{buffer};
  co_return co_await writeAll(rest);
}

Task<error_code> Connection::writeAll(std::span<const asio::const_buffer> buffers) {
  if (write_deadline_ != Clock::time_point::max() && Clock::now() >= write_deadline_) {
    co_return error_code(asio::error::timed_out);
  }
  pending_ = Op::kWrite;
  auto [ec, n] = co_await asio::async_write(socket_, buffers, kUseTuple);
  pending_ = Op::kNone;
  if (ec == asio::error::operation_aborted && timed_out_) ec = asio::error::timed_out;
  co_return ec;
}

Task<bool> Connection::readHead(size_t& head_end) {
  size_t scanned = 0;
  int empty_lines = 0;
  while (true) {
    // A few empty lines before the request line (a client's extra CRLF after a body) are
    // ignored, as RFC 9112 2.2 asks of a server.
    while (empty_lines < kIgnoredEmptyLines && buffer_.view().starts_with("\r\n")) {
      buffer_.consume(2);
      ++empty_lines;
      scanned = 0;
    }
    if (buffer_.size() > 0) {
      head_end = findHeadEnd(buffer_.view(), scanned);
      if (head_end) co_return true;
      scanned = buffer_.size();
    }
    if (buffer_.size() > kMaxHeadBytes) {
      co_await refuse(431, "Request Header Fields Too Large");
      co_return false;
    }
    auto space =
        buffer_.prepare(buffer_.size() < kIdleReadSize ? kIdleReadSize : 4096, kMaxHeadBytes + 1);
    if (space.size() > kMaxHeadBytes + 1 - buffer_.size()) {
      space = space.first(kMaxHeadBytes + 1 - buffer_.size());
    }
    auto [ec, n] = co_await readSome(space);
    if (ec) co_return false;  // closed, reset or timed out: no answer
    buffer_.commit(n);
    idle_since_.store(0, std::memory_order_relaxed);
  }
}

Task<void> Connection::refuse(int status, const std::string& reason) {
  const char* known = reasonPhrase(status);
  std::string phrase = known ? known : "status code " + std::to_string(status);
  std::string body = std::to_string(status) + " " + phrase;
  if (reason != phrase) body += ": " + reason;
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + phrase +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                     "Content-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body;
  setWriteDeadline(fromNow(settings_.write_timeout));
  std::array<asio::const_buffer, 1> bufs{asio::buffer(head)};
  co_await writeAll(bufs);
  co_await closeGracefully();
}

Task<void> Connection::closeGracefully() {
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  // Read what the client still sends for a short while, so that its unsent body does not make
  // our side reset the connection and destroy the answer in flight.
  read_deadline_ = Clock::time_point::max();
  setReadDeadline(fromNow(std::chrono::milliseconds(500)));
  buffer_.consume(buffer_.size());
  size_t drained = 0;
  while (drained < (1u << 20)) {
    auto space = buffer_.prepare(4096, 4096);
    auto [ec, n] = co_await readSome(space);
    if (ec || n == 0) break;
    drained += n;
  }
  socket_.close(ignored);
}

// Everything of one request lives in this coroutine's frame, which is freed when the request
// ends, so that an idle connection holds only the small frame of run().
Task<bool> Connection::serveRequest(size_t head_end) {
  if (head_end > kMaxHeadBytes) {
    co_await refuse(431, "Request Header Fields Too Large");
    co_return false;
  }
  RequestHead head;
  HeadRefusal refusal;
  if (!parseRequestHead(buffer_.view().substr(0, head_end), head, refusal)) {
    co_await refuse(refusal.status, refusal.reason);
    co_return false;
  }
  buffer_.consume(head_end);
  setWriteDeadline(fromNow(settings_.write_timeout));
  // A server that drains answers this request and closes the connection after it.
  close_after_ = !head.keep_alive || state_.draining.load();

  ConnExchange exchange(*this, std::move(head), peer_);
  in_request_ = true;
  state_.in_flight.fetch_add(1);
  co_await router_.dispatch(exchange);
  if (!exchange.headerSent()) co_await exchange.send(exchange.status(), "", "");
  in_request_ = false;
  state_.in_flight.fetch_sub(1);
  if (close_after_ || !exchange.bodyDone()) {
    co_await closeGracefully();
    co_return false;
  }
  co_return true;
}

Task<void> Connection::run() {
  error_code ec;
  // Non-blocking for the direct writes of writeOne(); asynchronous operations are unaffected.
  socket_.non_blocking(true, ec);
  auto peer_ep = socket_.remote_endpoint(ec);
  if (!ec) peer_ = endpointText(peer_ep);
  auto local_ep = socket_.local_endpoint(ec);
  if (!ec) local_ = endpointText(local_ep);

  bool first = true;
  // The read time-out covers a request from its first byte (the first request: from the
  // connection's start); the head time-out, the wait for a head and the head itself.
  auto request_deadline = fromNow(settings_.read_timeout);
  auto head_deadline = fromNow(settings_.header_timeout);
  setReadDeadline(std::min(request_deadline, head_deadline));
  while (true) {
    if (!first && buffer_.size() == 0) {
      // Idle between requests. The wait is a read into a small buffer: a bare readiness wait
      // costs the reactor an extra system call per request, and the read itself costs none until
      // data comes when the last one emptied the socket.
      setReadDeadline(std::min(fromNow(settings_.read_timeout), head_deadline));
      auto [ec, n] =
          co_await readSome(buffer_.prepare(kIdleReadSize, kIdleReadSize), speedTricks().idle_read);
      if (ec) break;
      buffer_.commit(n);
      idle_since_.store(0, std::memory_order_relaxed);
    }
    if (!first) {
      request_deadline = fromNow(settings_.read_timeout);
      setReadDeadline(std::min(request_deadline, head_deadline));
    }
    first = false;
    write_deadline_ = Clock::time_point::max();

    size_t head_end = 0;
    if (!co_await readHead(head_end)) break;
    setReadDeadline(request_deadline);
    if (!co_await serveRequest(head_end)) break;
    if (state_.draining.load()) break;
    buffer_.releaseIfEmpty();
    head_deadline = fromNow(settings_.header_timeout);
    if (buffer_.size() == 0) idle_since_.store(idleClock(), std::memory_order_relaxed);
  }
  error_code ignored;
  socket_.close(ignored);
  armed_ = false;
  timer_.cancel();
}

Error ConnExchange::readFailure(const error_code& ec) {
  std::string text = conn_.readErrorText(ec);
  if (ec == asio::error::eof || ec == asio::error::connection_reset ||
      ec == asio::error::broken_pipe) {
    client_gone_ = true;
    return makeError(ErrorKind::kClientGone, std::move(text));
  }
  return makeError(std::move(text));
}

Task<Result<size_t>> ConnExchange::readBody(std::span<char> out) {
  if (!body_started_) {
    body_started_ = true;
    if (head_.expect_continue && !body_done_) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      std::array<asio::const_buffer, 1> bufs{asio::buffer(kContinue.data(), kContinue.size())};
      if (auto ec = co_await conn_.writeAll(bufs)) {
        body_failed_ = true;
        conn_.closeAfter();
        co_return makeError(conn_.writeErrorText(ec));
      }
    }
  }
  if (body_failed_) co_return makeError("read on a failed request body");
  if (body_done_ || out.empty()) co_return size_t{0};

  if (head_.body_kind == BodyKind::kLength) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), remaining_));
    size_t got = 0;
    if (conn_.buffer().size() > 0) {
      got = std::min(want, conn_.buffer().size());
      std::memcpy(out.data(), conn_.buffer().view().data(), got);
      conn_.buffer().consume(got);
    } else {
      auto [ec, n] = co_await conn_.readSome(out.first(want));
      if (ec) {
        body_failed_ = true;
        conn_.closeAfter();
        co_return readFailure(ec);
      }
      got = n;
    }
    remaining_ -= got;
    if (remaining_ == 0) body_done_ = true;
    co_return got;
  }

  // Chunked: decode from the connection's buffer, reading more when it runs dry.
  while (true) {
    if (conn_.buffer().size() > 0) {
      auto step = chunked_.decode(conn_.buffer().view(), out);
      conn_.buffer().consume(step.consumed);
      if (step.failed) {
        body_failed_ = true;
        conn_.closeAfter();
        co_return makeError(ErrorKind::kBadRequest, "malformed chunked encoding");
      }
      if (chunked_.done()) body_done_ = true;
      if (step.produced > 0 || body_done_) co_return step.produced;
    }
    auto space = conn_.buffer().prepare(kChunkedReadSize, kChunkedReadSize);
    auto [ec, n] = co_await conn_.readSome(space);
    if (ec) {
      body_failed_ = true;
      conn_.closeAfter();
      co_return readFailure(ec);
    }
    conn_.buffer().commit(n);
  }
}

Task<void> ConnExchange::drainOrCloseUnreadBody() {
  if (body_done_) co_return;
  if (body_failed_ || (head_.expect_continue && !body_started_)) {
    // Nothing more is read: a client waiting for 100 Continue never sends the body.
    conn_.closeAfter();
    co_return;
  }
  if (head_.body_kind == BodyKind::kLength && remaining_ >= kUnreadBodyLimit) {
    conn_.closeAfter();
    co_return;
  }
  std::unique_ptr<char[]> scratch(new char[16 * 1024]);
  size_t discarded = 0;
  while (!body_done_ && discarded < kUnreadBodyLimit) {
    size_t room = std::min<size_t>(16 * 1024, kUnreadBodyLimit - discarded);
    auto r = co_await readBody(std::span<char>(scratch.get(), room));
    if (!r || *r == 0) break;
    discarded += *r;
  }
  if (!body_done_) conn_.closeAfter();
}

Task<void> ConnExchange::send(int status, std::string content_type, std::string body) {
  if (header_sent_) co_return;
  status_ = status;
  if (!body_done_) co_await drainOrCloseUnreadBody();
  header_sent_ = true;

  const bool head_only = head_.method == "HEAD";
  const size_t announced = head_only && head_length_ ? *head_length_ : body.size();
  // A HEAD answer sends no body whatever length it announces.
  const AnswerFraming framing = head_only && head_length_
                                    ? AnswerFraming::kLength
                                    : answerFraming(announced, head_.version_minor);
  if (framing == AnswerFraming::kUntilClose) conn_.closeAfter();
  std::string head;
  head.reserve(256 + (framing == AnswerFraming::kLength ? body.size() : 0));
  appendAnswerHead(head, AnswerHead{.status = status,
                                    .headers = &response_headers_,
                                    .content_type = content_type,
                                    .date = httpDate(),
                                    .framing = framing,
                                    .body_size = announced,
                                    .close = conn_.closingAfter(),
                                    .http10 = head_.version_minor == 0});
  if (head_only) body.clear();
  error_code ec;
  if (framing == AnswerFraming::kLength) {
    // A small framed answer goes out as one piece: a single buffer is sent with send(2), cheaper
    // for the kernel than sendmsg(2) with a vector.
    head += body;
    ec = co_await conn_.writeOne(asio::buffer(head));
  } else {
    ec = co_await writeLongAnswer(std::move(head), std::move(body),
                                  framing == AnswerFraming::kChunked);
  }
  if (ec) {
    attachError(conn_.writeErrorText(ec));
    conn_.closeAfter();
  }
}

Task<error_code> ConnExchange::writeLongAnswer(std::string head, std::string body, bool chunked) {
  std::string chunk_head;
  std::array<asio::const_buffer, 4> bufs;
  size_t count = 0;
  bufs[count++] = asio::buffer(head);
  if (!body.empty()) {
    if (chunked) {
      char size_line[32];
      int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", body.size());
      chunk_head.assign(size_line, static_cast<size_t>(len));
      bufs[count++] = asio::buffer(chunk_head);
    }
    bufs[count++] = asio::buffer(body);
    if (chunked) {
      static constexpr std::string_view kEnd = "\r\n0\r\n\r\n";
      bufs[count++] = asio::buffer(kEnd.data(), kEnd.size());
    }
  }
  co_return co_await conn_.writeAll(std::span<const asio::const_buffer>(bufs.data(), count));
}

Task<void> serveConnection(std::shared_ptr<Connection> conn, ServerState& state) {
  try {
    co_await conn->run();
  } catch (const std::exception& e) {
    logLine(std::string("http: connection failed: ") + e.what());
  }
  std::lock_guard lock(state.mutex);
  state.live.erase(conn.get());
}

}  // namespace ferrobin
