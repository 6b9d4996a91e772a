#include "base/blocking.h"

namespace ferrobin {

boost::asio::thread_pool& blockingPool() {
  // Enough threads that a slow removal does not hold up writes of other uploads.
  static boost::asio::thread_pool pool(4);
  return pool;
}

std::atomic<int>& blockingInFlight() {
  static std::atomic<int> count{0};
  return count;
}

}  // namespace ferrobin
