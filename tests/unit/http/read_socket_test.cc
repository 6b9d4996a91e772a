#include "http/read_socket.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <string>
#include <vector>

namespace ferrobin {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// A connected pair on loopback: `reader` is the socket under test (non-blocking), `peer` the
// other end, written synchronously.
struct Pair {
  explicit Pair(asio::io_context& ctx)
      : acceptor(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), peer(ctx) {
    peer.connect(acceptor.local_endpoint());
    reader.emplace(acceptor.accept());
    reader->non_blocking(true);
  }
  tcp::acceptor acceptor;
  tcp::socket peer;
  std::optional<ReadSocket> reader;
};

struct ReadResult {
  error_code ec;
  std::string data;
};

asio::awaitable<ReadResult> readOnce(ReadSocket& socket, size_t size, bool may_exhaust = true) {
  std::string buffer(size, '\0');
  auto [ec, n] =
      co_await socket.asyncReadSome(buffer.data(), buffer.size(), may_exhaust, kUseTuple);
  buffer.resize(n);
  co_return ReadResult{ec, buffer};
}

TEST(ReadSocket, DataArrivingAfterAReadEmptiedTheSocketIsRead) {
  // The first read takes less than it asked for, so the next one skips its first attempt; the
  // peer's next bytes come in between, before the reactor has looked at the socket again. They
  // must still be read (not wait for bytes that never come).
  asio::io_context ctx(1);
  Pair pair(ctx);
  std::vector<ReadResult> results;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        asio::write(pair.peer, asio::buffer(std::string("abc")));
        results.push_back(co_await readOnce(*pair.reader, 16));
        asio::write(pair.peer, asio::buffer(std::string("defgh")));
        results.push_back(co_await readOnce(*pair.reader, 2));  // fills the buffer: more follows
        results.push_back(co_await readOnce(*pair.reader, 16));
        pair.peer.shutdown(tcp::socket::shutdown_send);
        results.push_back(co_await readOnce(*pair.reader, 16));
      },
      asio::detached);
  ctx.run_for(std::chrono::seconds(5));
  ASSERT_EQ(results.size(), 4u);
  EXPECT_FALSE(results[0].ec);
  EXPECT_EQ(results[0].data, "abc");
  EXPECT_EQ(results[1].data, "de");
  EXPECT_EQ(results[2].data, "fgh");
  EXPECT_EQ(results[3].ec, asio::error::eof);
  EXPECT_EQ(results[3].data, "");
}

// The last bytes and the end of the stream arrive before the reactor looks at the socket: one
// event reports both. A read that may not mark the socket emptied (a body's) sees the end next.
TEST(ReadSocket, EndArrivingWithTheLastBytesIsSeen) {
  asio::io_context ctx(1);
  Pair pair(ctx);
  std::vector<ReadResult> results;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        results.push_back(co_await readOnce(*pair.reader, 16, false));  // waits for the event
        results.push_back(co_await readOnce(*pair.reader, 16, false));
      },
      asio::detached);
  // Both before the reactor's next look, so they reach it as one event.
  asio::post(ctx, [&] {
    asio::write(pair.peer, asio::buffer(std::string("abc")));
    pair.peer.shutdown(tcp::socket::shutdown_send);
  });
  ctx.run_for(std::chrono::seconds(3));
  ASSERT_EQ(results.size(), 2u) << "the end of the stream was never reported";
  EXPECT_EQ(results[0].data, "abc");
  EXPECT_EQ(results[1].ec, asio::error::eof);
}

TEST(ReadSocket, PendingReadEndsOnCancelAndOnClose) {
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "close" : "cancel");
    asio::io_context ctx(1);
    Pair pair(ctx);
    std::vector<ReadResult> results;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          asio::write(pair.peer, asio::buffer(std::string("x")));
          results.push_back(co_await readOnce(*pair.reader, 16));  // empties the socket
          results.push_back(co_await readOnce(*pair.reader, 16));  // waits
        },
        asio::detached);
    asio::steady_timer timer(ctx, std::chrono::milliseconds(50));
    timer.async_wait([&](error_code) {
      error_code ignored;
      if (close) {
        pair.reader->close(ignored);
      } else {
        pair.reader->cancel(ignored);
      }
    });
    ctx.run_for(std::chrono::seconds(5));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].data, "x");
    EXPECT_EQ(results[1].ec, asio::error::operation_aborted);
  }
}

TEST(ReadSocket, ContextDestroyedWithAReadPendingFreesIt) {
  bool finished = false;
  {
    asio::io_context ctx(1);
    Pair pair(ctx);
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          co_await readOnce(*pair.reader, 16);
          finished = true;
        },
        asio::detached);
    ctx.run_for(std::chrono::milliseconds(50));
  }
  // The sanitizer build reports the operation or the coroutine if either leaked.
  EXPECT_FALSE(finished);
}

}  // namespace
}  // namespace ferrobin
