#pragma once

// A TCP socket whose reads remember that they emptied the socket.
//
// Every asynchronous read of Asio's stream sockets first tries the receive at once and waits on
// the reactor only when that fails. Between keep-alive requests the attempt nearly always fails
// (the client has not yet seen our answer), so each request paid one system call for nothing,
// about a tenth of a small request's cost. A read here tells the reactor when it took less than
// it asked for (the socket's queue was empty at that moment, as far as TCP can tell): the reactor
// then skips the first attempt of the next read on this socket until it has reported the socket
// readable again, so the next read costs nothing until data comes. Readiness that arrives in the
// meantime is never lost: the reactor sets the attempt back on with every event it sees for the
// socket, and each event is seen after the read that emptied the queue.
//
// Except the end of the stream: a peer's FIN that arrives before the reactor looks at the socket
// is reported in the same event as the last bytes, and a short read of those bytes cannot tell
// that the end is waiting behind them; no further event comes. So only a read that waits for the
// next request of a kept-alive connection may mark the socket emptied (`may_exhaust`), never a
// read of a body or the rest of a head, whose end of stream must be seen. What is left: a client
// that sends a request and half-closes at once keeps its connection open after the answer until
// the read time-out, as an idle keep-alive client may anyway.
//
// The operation is the reactor's own kind (it sits in the socket's queue like Asio's reads do),
// so cancel(), close() and the context's shutdown treat it exactly as theirs.

#include <sys/socket.h>

// clang-format off
// The socket first: the reactor's headers rely on what it brings in.
#include <boost/version.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/system/error_code.hpp>
// clang-format on

#include <cerrno>
#include <cstddef>
#include <memory>
#include <utility>

namespace ferrobin {

// The operation uses the reactor's internal interface (start_op, reactor_op and what it does with
// "exhausted"), which is not part of Asio's documented API. Another Boost version needs that
// interface read again before this is allowed through.
static_assert(BOOST_VERSION / 100 == 1081, "ReadSocket is written against Boost 1.81's reactor");

class ReadSocket : public boost::asio::ip::tcp::socket {
 public:
  explicit ReadSocket(boost::asio::ip::tcp::socket&& socket)
      : boost::asio::ip::tcp::socket(std::move(socket)),
        reactor_(&boost::asio::use_service<boost::asio::detail::reactor>(
            boost::asio::query(get_executor(), boost::asio::execution::context))) {}

  // Reads at most size bytes into data, completing with (error_code, bytes). The end of the
  // stream is asio::error::eof. The socket must be in non-blocking mode (non_blocking(true)).
  // `may_exhaust`: a short read lets the next read skip its first attempt (see above).
  template <class Token>
  auto asyncReadSome(void* data, std::size_t size, bool may_exhaust, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, void* d, std::size_t n, bool exhaust) {
          this->start(std::move(handler), d, n, exhaust);
        },
        token, data, size, may_exhaust);
  }

 private:
  template <class Handler>
  class ReadOp : public boost::asio::detail::reactor_op {
   public:
    using Alloc = boost::asio::recycling_allocator<ReadOp>;
    ReadOp(Handler&& handler, int fd, void* data, std::size_t size, bool may_exhaust)
        : reactor_op(boost::system::error_code(), &ReadOp::perform, &ReadOp::complete),
          handler_(std::move(handler)),
          fd_(fd),
          data_(data),
          size_(size),
          may_exhaust_(may_exhaust) {}

   private:
    static status perform(reactor_op* base) {
      auto* op = static_cast<ReadOp*>(base);
      while (true) {
        ssize_t n = ::recv(op->fd_, op->data_, op->size_, 0);
        if (n > 0) {
          op->bytes_transferred_ = static_cast<std::size_t>(n);
          bool short_read = static_cast<std::size_t>(n) < op->size_;
          return short_read && op->may_exhaust_ ? done_and_exhausted : done;
        }
        if (n == 0) {
          if (op->size_ == 0) return done;
          op->ec_ = boost::asio::error::eof;
          return done_and_exhausted;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
        op->ec_ = boost::system::error_code(errno, boost::asio::error::get_system_category());
        return done;
      }
    }

    // owner is null when the context is destroyed with the read pending: the handler is then
    // destroyed without being called, as Asio does with its own operations.
    static void complete(void* owner, boost::asio::detail::operation* base,
                         const boost::system::error_code&, std::size_t) {
      auto* op = static_cast<ReadOp*>(base);
      Handler handler(std::move(op->handler_));
      boost::system::error_code ec = op->ec_;
      std::size_t n = op->bytes_transferred_;
      Alloc alloc;
      std::allocator_traits<Alloc>::destroy(alloc, op);
      std::allocator_traits<Alloc>::deallocate(alloc, op, 1);
      if (owner) std::move(handler)(ec, n);
    }

    Handler handler_;
    int fd_;
    void* data_;
    std::size_t size_;
    bool may_exhaust_;
  };

  template <class Handler>
  void start(Handler handler, void* data, std::size_t size, bool may_exhaust) {
    using Op = ReadOp<Handler>;
    typename Op::Alloc alloc;
    Op* op = std::allocator_traits<typename Op::Alloc>::allocate(alloc, 1);
    std::allocator_traits<typename Op::Alloc>::construct(alloc, op, std::move(handler),
                                                         native_handle(), data, size, may_exhaust);
    auto& impl = impl_.get_implementation();
    reactor_->start_op(boost::asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, op,
                       false, true);
  }

  boost::asio::detail::reactor* reactor_;
};

}  // namespace ferrobin
