/*
 * Runs an HTTP listener over one or more I/O contexts, each driven by a single thread. listen()
 * opens the acceptor on the first context; serve() needs it, starts the accept loop there and
 * blocks until the contexts stop. Accepted sockets go round the contexts in turn, and each becomes
 * a Connection entered in the shared state's live table, which is guarded by a mutex. stop() and
 * drain() may be called from other threads, so they post work on the acceptor and the connections
 * to the contexts that own them.
 */
#include "http/http_server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <mutex>
#include <thread>
#include <vector>

#include "base/blocking.h"
#include "base/process_log.h"
#include "http/connection.h"

namespace ferrobin {

namespace {

bool isTemporaryAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec.value() == ENFILE;
}

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() >= 1000) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

// The constructor fills this by position, so the order of the members must match its initializer
// list. The router is only referenced and must outlive the server.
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
      // With 4 contexts, sockets go to 0, 1, 2, 3, 0 and so on; a failed accept uses up a turn
      // too.
      auto& ctx = *contexts[next++ % contexts.size()];
      auto [ec, socket] = co_await acceptor->async_accept(ctx, kUseTuple);
      if (ec) {
        // stop() and drain() set their flag before they close the acceptor, so the error from that
        // close ends the loop quietly instead of being recorded as a failure.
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
            // Doubles while accepts keep failing: 5, 10, 20 and so on to 640, then 1000 ms. After
            // a 1 ms wait that followed closing connections it goes on from 2. A successful accept
            // sets it back to zero.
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
        // Written on the thread that called serve(), since that one drives context 0, so serve()
        // can read it without a lock once its loop has ended.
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
        // Entered before the coroutine starts, while conn is still held here. The table keeps a
        // weak reference, so an entry does not prolong the connection's life.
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
    // Of 100 idle connections this takes 12, of 40 it takes 8, and of 5 all 5.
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

  // Runs on context 0's thread, or directly from stop() when there is no acceptor. Stopping a
  // context makes its run() return without finishing the queued handlers.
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
    // The hint of 1 tells asio that one thread runs this context; the guard keeps run() from
    // returning while there is no connection to serve.
    impl_->contexts.push_back(std::make_unique<asio::io_context>(1));
    impl_->guards.push_back(asio::make_work_guard(*impl_->contexts.back()));
  }
}

// NOLINTNEXTLINE(bugprone-exception-escape): stopping and releasing the contexts throws nothing
HttpServer::~HttpServer() {
  stop();
  // Blocking calls still running hand their results to these contexts: wait for them.
  while (blockingInFlight().load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // serve() must have returned by now. Destroying the contexts also destroys coroutines still
  // suspended in them, which refer to the state; that member is declared after the contexts and
  // would be gone first if this were left to the default order.
  impl_->guards.clear();
  impl_->acceptor.reset();
  impl_->contexts.clear();
}

Result<void> HttpServer::listen(int64_t port, const std::string& address) {
  const std::string where =
      (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" +
      std::to_string(port);
  // Checked before the casts to 16 bits below, which would turn 70000 into 4464.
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
    // Also taken when the IPv6 socket opened but could not be made dual-stack, hence a fresh
    // acceptor rather than reopening the old one.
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
  // Only the first call drains; a later one returns the present count without waiting.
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
  // Each handler holds its own reference. The list is cleared next so that this function keeps no
  // connection alive while it waits for the table to empty.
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
  // stopAll() sets this flag as well, so a call after an accept failure does nothing.
  if (impl_->stopping.exchange(true)) return;
  if (impl_->acceptor) {
    // An acceptor must not be used from two threads at once, so it is closed on the context that
    // runs the accept loop. If serve() has not begun, this waits in the queue and ends it soon
    // after it starts.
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
