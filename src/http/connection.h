#pragma once

// A client connection of the HTTP server: its requests read, served through the router and
// answered one after another, kept alive between them, closed when idle too long, when the
// server drains, or when descriptors run out and it is among the longest idle.

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "http/http_server.h"
#include "http/read_buffer.h"
#include "http/read_socket.h"
#include "http/router.h"

namespace ferrobin {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

inline constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// "127.0.0.1:9000" or "[::1]:9000"; an IPv4 address mapped into IPv6 shown as IPv4.
std::string endpointText(const tcp::endpoint& ep);

// A system error as the system words it, another as its category does.
std::string errorText(const error_code& ec);

// A program this process starts (a test's client, say) must not inherit the listener or a
// connection: it would keep the port taken, or a connection open, after the server let go.
void keepFromChildren(int fd);

class Connection;

// A time on the steady clock in nanoseconds, never 0 nor negative: when a connection began to idle.
inline int64_t idleClock() {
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

// Serves the connection to its end, then forgets it in `state`.
Task<void> serveConnection(std::shared_ptr<Connection> conn, ServerState& state);

}  // namespace ferrobin
