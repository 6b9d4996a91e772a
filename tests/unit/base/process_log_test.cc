#include "base/process_log.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ferrobin {
namespace {

// Runs with the time zone `zone`, and puts back the one before.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    if (const char* was = std::getenv("TZ")) before_ = was;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (before_) {
      ::setenv("TZ", before_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> before_;
};

// Lines come many to a second; each second still gets its own text, also one seen before.
TEST(ProcessLog, EachSecondItsOwnTime) {
  TimeZone utc("UTC");
  const std::vector<std::pair<long long, std::string>> cases = {
      {1798000000, "2026/12/23 04:26:40"},
      {1798000000, "2026/12/23 04:26:40"},
      {1798000001, "2026/12/23 04:26:41"},
      {0, "1970/01/01 00:00:00"},
      {1798000000, "2026/12/23 04:26:40"}};
  for (const auto& [seconds, text] : cases) EXPECT_EQ(processLogTime(seconds), text) << seconds;
  EXPECT_EQ(formatLogLine(1798000001, "stored"), "2026/12/23 04:26:41 stored\n");
  EXPECT_EQ(formatLogLine(1798000001, "stored\n"), "2026/12/23 04:26:41 stored\n");
}

// A packet socket keeps each write(2) a message of its own, so the tests see what went out in
// which write.
struct Writes {
  int fds[2] = {-1, -1};
  Writes() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, fds), 0); }
  ~Writes() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int fd() const { return fds[1]; }
  // The writes received so far, one text each.
  std::vector<std::string> taken() {
    std::vector<std::string> all;
    std::string buf(16384, '\0');
    ssize_t n;
    while ((n = ::recv(fds[0], buf.data(), buf.size(), 0)) > 0) {
      all.emplace_back(buf.data(), static_cast<size_t>(n));
    }
    return all;
  }
};

using Texts = std::vector<std::string>;

TEST(BatchedWrites, HeldUntilFlushedThenWrittenTogetherInOrder) {
  Writes w;
  EXPECT_TRUE(writeBatched(w.fd(), "a\n"));
  EXPECT_FALSE(writeBatched(w.fd(), "b\n"));
  EXPECT_EQ(w.taken(), Texts{});
  flushBatchedWrites();
  EXPECT_EQ(w.taken(), Texts{"a\nb\n"});
  flushBatchedWrites();
  EXPECT_EQ(w.taken(), Texts{});
  EXPECT_TRUE(writeBatched(w.fd(), "c\n"));  // a new batch: the caller must arrange its flush
  flushBatchedWrites();
  EXPECT_EQ(w.taken(), Texts{"c\n"});
}

// Every write stays within 4 KiB, so that it is atomic on a pipe other threads write to; a
// longer text goes out alone, after what was batched before it.
TEST(BatchedWrites, NoWriteGrowsPastFourKiB) {
  Writes w;
  const std::string k(1023, 'k'), line = k + "\n";
  for (int i = 0; i < 4; ++i) writeBatched(w.fd(), line);
  EXPECT_EQ(w.taken(), Texts{});
  EXPECT_TRUE(writeBatched(w.fd(), "fifth\n"));  // 4096 + 6: the four go first
  EXPECT_EQ(w.taken(), Texts{line + line + line + line});
  const std::string big(5000, 'b');
  EXPECT_FALSE(writeBatched(w.fd(), big));
  EXPECT_EQ(w.taken(), (Texts{"fifth\n", big}));
  flushBatchedWrites();
  EXPECT_EQ(w.taken(), Texts{});
}

TEST(BatchedWrites, AnotherDescriptorOrTheThreadsEndFlushes) {
  Writes a, b;
  writeBatched(a.fd(), "to a\n");
  EXPECT_TRUE(writeBatched(b.fd(), "to b\n"));
  EXPECT_EQ(a.taken(), Texts{"to a\n"});
  EXPECT_EQ(b.taken(), Texts{});
  std::thread([&] { writeBatched(a.fd(), "from a thread that ends\n"); }).join();
  EXPECT_EQ(a.taken(), Texts{"from a thread that ends\n"});
  flushBatchedWrites();
  EXPECT_EQ(b.taken(), Texts{"to b\n"});
}

}  // namespace
}  // namespace ferrobin
