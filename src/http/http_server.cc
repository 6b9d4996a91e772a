#include "http/http_server.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/blocking.h"
#include "base/process_log.h"
#include "base/speed_tricks.h"
#include "base/utf8.h"
#include "http/answer_head.h"
#include "http/read_buffer.h"
#include "http/read_socket.h"

namespace ferrobin {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// A program this process starts (a test's client, say) must not inherit the listener or a
// connection: it would keep the port taken, or a connection open, after the server let go.
void keepFromChildren(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

}  // namespace

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kUnreadBodyLimit = 256 * 1024;
// Empty lines ignored before a request line.
constexpr int kIgnoredEmptyLines = 4;
constexpr size_t kChunkedReadSize = 16 * 1024;
constexpr size_t kIdleReadSize = 256;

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

class Connection;

// A time on the steady clock in nanoseconds, never 0 nor negative: when a connection began to idle.
int64_t idleClock() {
  return std::max<int64_t>(
      1, std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
             .count());
}

// What the server's connections share: whether the server is draining, the live connections
// (to find the idle ones then) and the requests being served.
struct ServerState {
  std::atomic<bool> draining{false};
  std::atomic<size_t> in_flight{0};
  std::mutex mutex;
  std::map<Connection*, std::weak_ptr<Connection>> live;  // under `mutex`
};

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

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, const Router& router, const ServerSettings& settings,
             ServerState& state)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        router_(router),
        settings_(settings),
        state_(state) {}

  Task<void> run();

  // While the server drains: ends the connection at once when it waits for a request with no
  // byte of one received; else closes it after the current answer. Runs on the connection's
  // executor.
  void closeIfIdle() {
    int unread = 0;  // bytes of a request that came but were not read yet
    ::ioctl(socket_.native_handle(), FIONREAD, &unread);
    if (in_request_ || buffer_.size() > 0 || unread > 0) {
      close_after_ = true;  // the answer, when not begun, says so
      return;
    }
    // The wait for the next request then sees the end of the stream and the connection ends.
    ::shutdown(socket_.native_handle(), SHUT_RDWR);
  }

  // Since when the connection waits for a request with no byte of one come (see idleClock), or
  // 0 while a request is under way, or kPicked. Read from any thread.
  int64_t idleSince() const { return idle_since_.load(std::memory_order_relaxed); }
  // Marks the connection to be closed for want of descriptors, when it still idles since `since`.
  bool pick(int64_t since) { return idle_since_.compare_exchange_strong(since, kPicked); }
  // Ends a picked connection that still waits with nothing come. Runs on its executor.
  void closeIfPicked() {
    if (idleSince() != kPicked) return;
    int unread = 0;
    ::ioctl(socket_.native_handle(), FIONREAD, &unread);
    if (in_request_ || buffer_.size() > 0 || unread > 0) return;
    ::shutdown(socket_.native_handle(), SHUT_RDWR);
  }
  asio::any_io_executor executor() { return socket_.get_executor(); }

  // Socket operations under the read and write deadlines.
  // `idle`: the wait for the next request of a kept-alive connection (see ReadSocket).
  Task<std::pair<error_code, size_t>> readSome(std::span<char> into, bool idle = false);
  Task<error_code> writeAll(std::span<const asio::const_buffer> buffers);
  Task<error_code> writeOne(asio::const_buffer buffer);

  std::string readErrorText(const error_code& ec) const {
    if (ec == asio::error::eof) return "unexpected EOF";
    if (ec == asio::error::timed_out) return "read tcp " + local_ + "->" + peer_ + ": i/o timeout";
    return "read tcp " + local_ + "->" + peer_ + ": " + errorText(ec);
  }
  std::string writeErrorText(const error_code& ec) const {
    if (ec == asio::error::timed_out) return "write tcp " + local_ + "->" + peer_ + ": i/o timeout";
    return "write tcp " + local_ + "->" + peer_ + ": " + errorText(ec);
  }

  // Bytes read from the socket and not yet used.
  ReadBuffer& buffer() { return buffer_; }
  // Marks the connection to close after the current answer.
  void closeAfter() { close_after_ = true; }
  bool closingAfter() const { return close_after_; }

 private:
  Task<bool> readHead(size_t& head_end);
  Task<bool> serveRequest(size_t head_end);
  Task<void> refuse(int status, const std::string& reason);
  Task<void> closeGracefully();

  void setReadDeadline(Clock::time_point t) {
    read_deadline_ = t;
    arm();
  }
  void setWriteDeadline(Clock::time_point t) {
    write_deadline_ = t;
    arm();
  }
  Clock::time_point fromNow(std::chrono::nanoseconds d) const {
    if (d.count() <= 0) return Clock::time_point::max();
    auto now = Clock::now();
    if (d > Clock::time_point::max() - now) return Clock::time_point::max();
    return now + std::chrono::duration_cast<Clock::duration>(d);
  }
  // One watchdog timer per connection, re-armed only when a deadline comes earlier than the one
  // it waits for; when it fires it cancels the pending operation if that one's deadline passed.
  void arm() { armAt(std::min(read_deadline_, write_deadline_)); }
  void armAt(Clock::time_point next) {
    if (next == Clock::time_point::max()) return;
    if (armed_ && armed_at_ <= next) return;
    armed_ = true;
    armed_at_ = next;
    timer_.expires_at(next);
    timer_.async_wait([self = shared_from_this(), at = next](error_code ec) {
      if (ec || !self->armed_ || self->armed_at_ != at) return;
      self->armed_ = false;
      self->onTimer();
    });
  }
  void onTimer() {
    auto now = Clock::now();
    if ((pending_ == Op::kRead && now >= read_deadline_) ||
        (pending_ == Op::kWrite && now >= write_deadline_)) {
      timed_out_ = true;
      error_code ignored;
      socket_.cancel(ignored);
    }
    auto later = Clock::time_point::max();
    if (read_deadline_ > now) later = std::min(later, read_deadline_);
    if (write_deadline_ > now) later = std::min(later, write_deadline_);
    armAt(later);
  }

  enum class Op { kNone, kRead, kWrite };
  ReadSocket socket_;
  asio::steady_timer timer_;
  const Router& router_;
  const ServerSettings& settings_;
  ServerState& state_;
  bool in_request_ = false;
  Clock::time_point read_deadline_ = Clock::time_point::max();
  Clock::time_point write_deadline_ = Clock::time_point::max();
  Clock::time_point armed_at_{};
  bool armed_ = false;
  bool timed_out_ = false;
  Op pending_ = Op::kNone;
  std::string peer_, local_;
  ReadBuffer buffer_;
  bool close_after_ = false;
  static constexpr int64_t kPicked = -1;
  std::atomic<int64_t> idle_since_{idleClock()};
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

  const AnswerFraming framing = answerFraming(body.size(), head_.version_minor);
  if (framing == AnswerFraming::kUntilClose) conn_.closeAfter();
  std::string head;
  head.reserve(256 + (framing == AnswerFraming::kLength ? body.size() : 0));
  appendAnswerHead(head, AnswerHead{.status = status,
                                    .headers = &response_headers_,
                                    .content_type = content_type,
                                    .date = httpDate(),
                                    .framing = framing,
                                    .body_size = body.size(),
                                    .close = conn_.closingAfter(),
                                    .http10 = head_.version_minor == 0});
  if (head_.method == "HEAD") body.clear();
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

bool isTemporaryAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec.value() == ENFILE;
}

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() >= 1000) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

struct HttpServer::Impl {
  const Router& router;
  ServerSettings settings;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::atomic<bool> stopping{false};
  Error failure;
  ServerState state;

  Task<void> acceptLoop() {
    std::chrono::milliseconds delay{0};
    size_t next = 0;
    asio::steady_timer backoff(acceptor->get_executor());
    while (true) {
      auto& ctx = *contexts[next++ % contexts.size()];
      auto [ec, socket] = co_await acceptor->async_accept(ctx, kUseTuple);
      if (ec) {
        if (stopping || state.draining) co_return;
        if (ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
            ec == asio::error::try_again) {
          continue;
        }
        if (isTemporaryAcceptError(ec)) {
          // Out of descriptors: connections that only wait make room for the one that knocks.
          size_t closed =
              ec == asio::error::no_descriptors || ec.value() == ENFILE ? closeLongestIdle() : 0;
          if (closed > 0) {
            delay = std::chrono::milliseconds(1);
          } else {
            delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(delay * 2, std::chrono::milliseconds(1000));
          }
          logLine("http: Accept error: accept tcp: " + errorText(ec) + "; retrying in " +
                  durationText(delay) +
                  (closed > 0 ? "; closed " + std::to_string(closed) + " idle connections" : ""));
          backoff.expires_after(delay);
          co_await backoff.async_wait(kUseTuple);
          continue;
        }
        failure = makeError("accept tcp " + endpointText(acceptor->local_endpoint()) + ": " +
                            errorText(ec));
        stopAll();
        co_return;
      }
      delay = std::chrono::milliseconds(0);
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      keepFromChildren(socket.native_handle());
      auto exec = socket.get_executor();
      auto conn = std::make_shared<Connection>(std::move(socket), router, settings, state);
      {
        std::lock_guard lock(state.mutex);
        state.live.emplace(conn.get(), conn);
      }
      asio::co_spawn(exec, serveConnection(std::move(conn), state), asio::detached);
    }
  }

  // Closes the connections that idle longest (waiting for a request, no byte of one come): an
  // eighth of the idle ones, at least 8. Returns how many it closes.
  size_t closeLongestIdle() {
    std::vector<std::pair<int64_t, std::shared_ptr<Connection>>> idle;
    {
      std::lock_guard lock(state.mutex);
      for (auto& [raw, weak] : state.live) {
        auto conn = weak.lock();
        if (!conn) continue;
        int64_t since = conn->idleSince();
        if (since > 0) idle.emplace_back(since, std::move(conn));
      }
    }
    size_t count = std::min(idle.size(), std::max<size_t>(8, idle.size() / 8));
    std::partial_sort(idle.begin(), idle.begin() + static_cast<ptrdiff_t>(count), idle.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
    size_t picked = 0;
    for (size_t i = 0; i < count; ++i) {
      auto& [since, conn] = idle[i];
      if (!conn->pick(since)) continue;
      ++picked;
      auto exec = conn->executor();
      asio::post(exec, [conn = std::move(conn)] { conn->closeIfPicked(); });
    }
    return picked;
  }

  void stopAll() {
    stopping = true;
    guards.clear();
    for (auto& c : contexts) c->stop();
  }
};

HttpServer::HttpServer(const Router& router, ServerSettings settings)
    : impl_(new Impl{router, settings, {}, {}, {}, {}, {}, {}}) {
  unsigned n =
      settings.threads ? settings.threads : std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) {
    impl_->contexts.push_back(std::make_unique<asio::io_context>(1));
    impl_->guards.push_back(asio::make_work_guard(*impl_->contexts.back()));
  }
}

// NOLINTNEXTLINE(bugprone-exception-escape): stopping and releasing the contexts throws nothing
HttpServer::~HttpServer() {
  stop();
  // Blocking calls still running hand their results to these contexts: wait for them.
  while (blockingInFlight().load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  impl_->guards.clear();
  impl_->acceptor.reset();
  impl_->contexts.clear();
}

Result<void> HttpServer::listen(int64_t port, const std::string& address) {
  const std::string where =
      (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" +
      std::to_string(port);
  if (port < 0 || port > 65535) {
    return makeError("listen tcp: address " + std::to_string(port) + ": invalid port");
  }
  auto& ctx = *impl_->contexts[0];
  auto acceptor = std::make_unique<tcp::acceptor>(ctx);
  error_code ec;
  tcp::endpoint ep;
  if (!address.empty()) {
    auto ip = asio::ip::make_address(address, ec);
    if (ec) return makeError("listen tcp " + where + ": invalid IP address");
    ep = tcp::endpoint(ip, static_cast<uint16_t>(port));
    acceptor->open(ep.protocol(), ec);
    if (ec) return makeError("listen tcp " + where + ": socket: " + errorText(ec));
  } else {
    ep = tcp::endpoint(asio::ip::address_v6::any(), static_cast<uint16_t>(port));
    acceptor->open(tcp::v6(), ec);
    if (!ec) {
      acceptor->set_option(asio::ip::v6_only(false), ec);
    }
    if (ec) {
      // No IPv6 on this host: IPv4 on every interface.
      ec.clear();
      acceptor = std::make_unique<tcp::acceptor>(ctx);
      ep = tcp::endpoint(asio::ip::address_v4::any(), static_cast<uint16_t>(port));
      acceptor->open(tcp::v4(), ec);
      if (ec) return makeError("listen tcp " + where + ": socket: " + errorText(ec));
    }
  }
  keepFromChildren(acceptor->native_handle());
  acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor->bind(ep, ec);
  if (ec) return makeError("listen tcp " + where + ": bind: " + errorText(ec), ec.value());
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return makeError("listen tcp " + where + ": listen: " + errorText(ec));
  impl_->acceptor = std::move(acceptor);
  return {};
}

uint16_t HttpServer::port() const {
  error_code ec;
  return impl_->acceptor ? impl_->acceptor->local_endpoint(ec).port() : 0;
}

Error HttpServer::serve() {
  auto run = [](asio::io_context& ctx) {
    // An exception escaping a handler must not end the thread that serves other connections.
    while (true) {
      try {
        ctx.run();
        // A stopped loop drops the flush it had queued for the request log.
        flushBatchedWrites();
        return;
      } catch (const std::exception& e) {
        logLine(std::string("http: unexpected failure: ") + e.what());
      }
    }
  };
  asio::co_spawn(*impl_->contexts[0], impl_->acceptLoop(), asio::detached);
  std::vector<std::thread> threads;
  for (size_t i = 1; i < impl_->contexts.size(); ++i) {
    threads.emplace_back([&, i] { run(*impl_->contexts[i]); });
  }
  run(*impl_->contexts[0]);
  for (auto& t : threads) t.join();
  return impl_->failure;
}

size_t HttpServer::drain(std::chrono::nanoseconds grace) {
  ServerState& state = impl_->state;
  if (state.draining.exchange(true)) return state.in_flight.load();
  const size_t in_flight = state.in_flight.load();
  if (impl_->acceptor) {
    asio::post(*impl_->contexts[0], [impl = impl_.get()] {
      error_code ignored;
      impl->acceptor->close(ignored);
    });
  }
  std::vector<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard lock(state.mutex);
    for (auto& [raw, weak] : state.live) {
      if (auto conn = weak.lock()) connections.push_back(std::move(conn));
    }
  }
  for (auto& conn : connections) asio::post(conn->executor(), [conn] { conn->closeIfIdle(); });
  connections.clear();
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(state.mutex);
      if (state.live.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop();
  return in_flight;
}

size_t HttpServer::requestsInFlight() const { return impl_->state.in_flight.load(); }

size_t HttpServer::openConnections() const {
  std::lock_guard lock(impl_->state.mutex);
  return impl_->state.live.size();
}

void HttpServer::stop() {
  if (impl_->stopping.exchange(true)) return;
  if (impl_->acceptor) {
    asio::post(*impl_->contexts[0], [impl = impl_.get()] {
      error_code ignored;
      impl->acceptor->close(ignored);
      impl->stopAll();
    });
  } else {
    impl_->stopAll();
  }
}

}  // namespace ferrobin
