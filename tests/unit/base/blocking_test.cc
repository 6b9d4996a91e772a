#include "base/blocking.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <set>
#include <thread>

namespace ferrobin {
namespace {

namespace asio = boost::asio;

int ownNice() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); }

// Work a request waits for runs off the caller at its priority and resumes on it.
TEST(BlockingPool, WorkRunsOffTheCallerAtItsPriorityAndResumesOnIt) {
  asio::io_context ctx(1);
  const int caller_nice = ownNice();
  std::set<pid_t> pool_threads;
  std::set<int> pool_nices;
  bool resumed_on_caller = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        const auto caller = std::this_thread::get_id();
        for (int i = 0; i < 16; ++i) {
          auto seen = co_await runBlocking([] { return std::pair{::gettid(), ownNice()}; });
          pool_threads.insert(seen.first);
          pool_nices.insert(seen.second);
        }
        resumed_on_caller = std::this_thread::get_id() == caller;
      },
      asio::detached);
  ctx.run();
  EXPECT_TRUE(resumed_on_caller);
  EXPECT_FALSE(pool_threads.contains(::gettid()));
  EXPECT_EQ(pool_nices, std::set<int>{caller_nice});
}

// Work nobody waits for, and the hashing of streamed bodies, yield the CPU: a higher nice value
// (capped at 19).
TEST(BlockingPool, BackgroundAndDigestWorkRunAtLowerPriority) {
  for (auto* pool : {&backgroundPool(), &digestPool()}) {
    std::promise<int> nice;
    asio::post(*pool, [&nice] { nice.set_value(ownNice()); });
    EXPECT_GT(nice.get_future().get(), ownNice());
  }
  // The closing of replaced files does not: it may hold locks a store waits for.
  std::promise<int> nice;
  asio::post(closingPool(), [&nice] { nice.set_value(ownNice()); });
  EXPECT_EQ(nice.get_future().get(), ownNice());
}

}  // namespace
}  // namespace ferrobin
