#include "base/blocking.h"

#include <sys/resource.h>
#include <unistd.h>

#include <thread>

namespace ferrobin {

namespace {

// Work a client waits for runs at the I/O threads' priority: a 4 KiB store that queued behind
// every I/O thread's next wake-up showed in the slowest answers. Work nobody waits for, and the
// hashing of streamed bodies, yield the CPU: copying or hashing a megabyte takes milliseconds,
// and an I/O thread woken meanwhile on the same CPU should answer its connections first.
constexpr int kBackgroundNice = 10;
// Enough threads that a slow call does not hold up the writes of other uploads.
constexpr int kBlockingThreads = 4;
constexpr int kBackgroundThreads = 2;
constexpr int kDigestThreads = 4;
// A file's freeing waits for the disk where the file system discards freed blocks as it frees
// them (ext4 mounted with `discard` and without a journal): one thread freed about 1,600 small
// files a second, below the rate of 4 KiB stores replacing files.
constexpr int kClosingThreads = 4;

// A pool that lives as long as the process; its threads are ours so that each can set its own
// priority.
boost::asio::thread_pool* startPool(int threads, int nice) {
  auto* p = new boost::asio::thread_pool(0);
  for (int i = 0; i < threads; ++i) {
    std::thread([p, nice] {
      if (nice) ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice);
      p->attach();
    }).detach();
  }
  return p;
}

}  // namespace

boost::asio::thread_pool& blockingPool() {
  static boost::asio::thread_pool* pool = startPool(kBlockingThreads, 0);
  return *pool;
}

boost::asio::thread_pool& backgroundPool() {
  static boost::asio::thread_pool* pool = startPool(kBackgroundThreads, kBackgroundNice);
  return *pool;
}

boost::asio::thread_pool& closingPool() {
  static boost::asio::thread_pool* pool = startPool(kClosingThreads, 0);
  return *pool;
}

boost::asio::thread_pool& digestPool() {
  static boost::asio::thread_pool* pool = startPool(kDigestThreads, kBackgroundNice);
  return *pool;
}

std::atomic<int>& blockingInFlight() {
  static std::atomic<int> count{0};
  return count;
}

}  // namespace ferrobin
