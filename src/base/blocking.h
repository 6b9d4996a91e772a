#pragma once

// Blocking file-system work (open, write, rename, directory listing, tree removal) runs on small
// process-wide thread pools, never on the I/O threads: each I/O thread serves many connections,
// and one slow disk call there (an fsync or removing a large tree takes seconds) would stall all
// of them. The awaiting coroutine resumes on its own executor.

#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace ferrobin {

// The pool for blocking work a request waits for.
boost::asio::thread_pool& blockingPool();

// The pool for blocking work no request waits for (joining parts ahead of a completion, removing
// what finished uploads left, the start-up sweep), at a lower priority than the I/O threads.
boost::asio::thread_pool& backgroundPool();

// Threads for the removal of replaced files (which frees their blocks and inode), at the I/O
// threads' priority: a lower one could leave a file system lock a store needs held by a thread
// that gets no CPU while the server is busy.
boost::asio::thread_pool& closingPool();

// The pool for a streamed body's pieces that are hashed as they are written, at the background
// pool's priority. Hashing takes about as much CPU as receiving: at the I/O threads' priority it
// slowed such uploads by about a tenth, while a plain piece's write is handed to the disk soonest
// from the request pool.
boost::asio::thread_pool& digestPool();

// Blocking calls handed out whose result has not yet been handed back; an owner of I/O contexts
// waits for zero before destroying them.
std::atomic<int>& blockingInFlight();

template <class F>
class BlockingInit {
 public:
  using R = std::invoke_result_t<F&>;
  template <class H>
  void operator()(H handler, F f) const {
    blockingInFlight().fetch_add(1);
    boost::asio::post(blockingPool(), [h = std::move(handler), f = std::move(f)]() mutable {
      R r = f();
      auto ex = boost::asio::get_associated_executor(h);
      boost::asio::post(
          ex, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
      blockingInFlight().fetch_sub(1);
    });
  }
};

// Runs f() on the blocking pool and gives its result back to the awaiting coroutine.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> runBlocking(F f) {
  using R = std::invoke_result_t<F&>;
  BlockingInit<F> init;
  R r = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
      init, boost::asio::use_awaitable, std::move(f));
  co_return r;
}

}  // namespace ferrobin
