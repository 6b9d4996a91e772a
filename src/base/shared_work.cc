/*
 * Hands out item indexes from one atomic counter, so a slow item holds up only the thread that
 * took it.
 */
#include "base/shared_work.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace ferrobin {

void shareWork(size_t count, unsigned threads, size_t per_thread,
               const std::function<void(size_t)>& work) {
  std::atomic<size_t> next{0};
  auto take = [&] {
    for (size_t i = next.fetch_add(1, std::memory_order_relaxed); i < count;
         i = next.fetch_add(1, std::memory_order_relaxed)) {
      // work must not throw: an exception that leaves a helper thread ends the process.
      work(i);
    }
  };
  const size_t most = std::max(threads, 1u);
  const size_t wanted = per_thread == 0 ? most : count / per_thread;
  // The caller is one of the threads: 100 items at 30 each want 3, so 2 helpers start if threads
  // allows; 20 items want 0, raised to 1, and start none.
  const size_t helpers = std::min(most, std::max<size_t>(wanted, 1)) - 1;
  std::vector<std::thread> started;
  for (size_t t = 0; t < helpers; ++t) {
    try {
      started.emplace_back(take);
    } catch (const std::system_error&) {
      break;  // no thread to be had: the items go to those running
    }
  }
  take();
  for (auto& t : started) t.join();
}

}  // namespace ferrobin
