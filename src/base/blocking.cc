#include "base/blocking.h"

#include <sys/resource.h>
#include <unistd.h>

#include <thread>

namespace ferrobin {

namespace {

// File work yields the CPU to the I/O threads: copying a megabyte into the page cache takes
// milliseconds, and an I/O thread woken meanwhile on the same CPU should answer its
// connections first, not after the copy's time slice.
constexpr int kBlockingNice = 10;
constexpr int kBlockingThreads = 4;

}  // namespace

boost::asio::thread_pool& blockingPool() {
  // Enough threads that a slow removal does not hold up writes of other uploads. The pool lives
  // as long as the process; its threads are ours so that each can lower its own priority.
  static boost::asio::thread_pool* pool = [] {
    auto* p = new boost::asio::thread_pool(0);
    for (int i = 0; i < kBlockingThreads; ++i) {
      std::thread([p] {
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kBlockingNice);
        p->attach();
      }).detach();
    }
    return p;
  }();
  return *pool;
}

std::atomic<int>& blockingInFlight() {
  static std::atomic<int> count{0};
  return count;
}

}  // namespace ferrobin
