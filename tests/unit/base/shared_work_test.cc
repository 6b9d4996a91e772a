#include "base/shared_work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace ferrobin {
namespace {

// Every item is worked on once; the threads started are as many as there is work for, at most
// the number asked.
TEST(ShareWork, EachItemOnceOnAsManyThreadsAsItsShareAllows) {
  struct Case {
    size_t count;
    unsigned threads;
    size_t per_thread;
    size_t most_threads;
  };
  for (const Case& c : {Case{1000, 4, 64, 4}, Case{100, 4, 64, 1}, Case{200, 4, 64, 3},
                        Case{0, 4, 64, 1}, Case{50, 1, 0, 1}, Case{50, 0, 0, 1}}) {
    SCOPED_TRACE(testing::Message() << c.count << " items, " << c.threads << " threads");
    std::vector<std::atomic<int>> calls(c.count);
    std::mutex mutex;
    std::set<std::thread::id> ran_on;
    shareWork(c.count, c.threads, c.per_thread, [&](size_t i) {
      calls[i].fetch_add(1);
      // (Slow enough that every started thread takes some.)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      std::lock_guard lock(mutex);
      ran_on.insert(std::this_thread::get_id());
    });
    for (size_t i = 0; i < c.count; ++i) EXPECT_EQ(calls[i].load(), 1) << i;
    EXPECT_LE(ran_on.size(), c.most_threads);
    if (c.count > 0) {
      EXPECT_TRUE(ran_on.count(std::this_thread::get_id()));
    }
    if (c.most_threads > 1) {
      EXPECT_GT(ran_on.size(), 1u);
    }
  }
}

}  // namespace
}  // namespace ferrobin
