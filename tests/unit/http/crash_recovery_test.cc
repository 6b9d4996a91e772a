// Crash recovery in-process: a router with throwing handlers behind the real middleware, run on
// an exchange without a socket.
#include "http/crash_recovery.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>
#include <system_error>

#include "base/process_log.h"
#include "http/request_log.h"
#include "http/router.h"
#include "support/fake_exchange.h"

namespace ferrobin {
namespace {

using namespace ferrobin::testing;

Task<void> failing(Exchange&) {
  throw std::runtime_error("handler blew up");
  co_return;
}
Task<void> failingAfterAnswer(Exchange& ex) {
  co_await ex.send(200, "text/plain", "sent");
  throw std::logic_error("too late");
}
Task<void> brokenPipe(Exchange&) {
  throw std::system_error(std::make_error_code(std::errc::broken_pipe), "write tcp");
  co_return;
}
Task<void> fine(Exchange& ex) { co_await ex.send(200, "text/plain", "fine"); }

class CrashRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe(err_), 0);
    ASSERT_EQ(::pipe(out_), 0);
    setProcessLogFd(err_[1]);
    auto log = std::make_shared<RequestLogSettings>();
    log->fd = out_[1];
    router_.use(requestLogger(log));
    router_.use(recoverFromCrash);
    router_.add("GET", "/fail", failing);
    router_.add("GET", "/late", failingAfterAnswer);
    router_.add("GET", "/pipe", brokenPipe);
    router_.add("GET", "/fine", fine);
  }
  void TearDown() override {
    setProcessLogFd(2);
    for (int fd : {err_[0], err_[1], out_[0], out_[1]}) ::close(fd);
  }
  // Runs one request through the chain; what escapes the middleware fails the test.
  void run(FakeExchange& ex) { runTask(router_.dispatch(ex)); }
  static std::string drain(int fd) {
    std::string s;
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) s.assign(buf, static_cast<size_t>(n));
    return s;
  }
  int err_[2], out_[2];
  Router router_;
};

TEST_F(CrashRecovery, AnswersEmpty500AndGoesOn) {
  FakeExchange ex("GET", "/fail", "", {{"Host", "x"}});
  run(ex);
  EXPECT_EQ(ex.sent_status, 500);
  EXPECT_EQ(ex.sent_body, "");
  std::string report = drain(err_[0]);
  EXPECT_EQ(report.substr(0, 7), "\n\n\x1b[31m");
  EXPECT_NE(report.find(" [Recovery] "), std::string::npos);
  EXPECT_NE(report.find(" panic recovered:\nhandler blew up\n"), std::string::npos) << report;
  // One line per frame: file, line and address; the function's name below it after a tab.
  EXPECT_TRUE(std::regex_search(report, std::regex("\n[^\n\t]+:[0-9]+ \\(0x[0-9a-f]+\\)\n\t")))
      << report;
  // The stack is the one the failure was thrown from: the handler's own frame is in it.
  EXPECT_NE(report.find("failing"), std::string::npos) << report;
  EXPECT_EQ(report.substr(report.size() - 5), "\x1b[0m\n");
  EXPECT_EQ(report.find("Host: x"), std::string::npos);
  EXPECT_NE(drain(out_[0]).find("| 500 |"), std::string::npos);

  FakeExchange next("GET", "/fine");
  run(next);
  EXPECT_EQ(next.sent_body, "fine");
}

TEST_F(CrashRecovery, AnswerAlreadySentStands) {
  FakeExchange ex("GET", "/late");
  run(ex);
  EXPECT_EQ(ex.sends_, 1);
  EXPECT_EQ(ex.sent_status, 200);
  EXPECT_EQ(ex.sent_body, "sent");
  EXPECT_NE(drain(err_[0]).find("too late"), std::string::npos);
}

TEST_F(CrashRecovery, BrokenConnectionIsReportedWithTheRequestDump) {
  FakeExchange ex("GET", "/pipe", "", {{"Host", "x"}, {"Authorization", "Bearer secret"}});
  run(ex);
  std::string report = drain(err_[0]);
  EXPECT_NE(report.find("GET /pipe HTTP/1.1\r\nHost: x\r\nAuthorization: *\x1b[0m\n"),
            std::string::npos)
      << report;
  EXPECT_EQ(report.find("secret"), std::string::npos);
  EXPECT_EQ(report.find("[Recovery]"), std::string::npos);
  std::string line = drain(out_[0]);
  EXPECT_NE(line.find("\nError #01: write tcp: "), std::string::npos) << line;
}

}  // namespace
}  // namespace ferrobin
