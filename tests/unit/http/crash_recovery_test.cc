// Crash recovery in-process: a router with a throwing test handler behind the real middleware.
#include "http/crash_recovery.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>

#include "base/process_log.h"
#include "http/request_log.h"
#include "support/http_client.h"
#include "support/test_server.h"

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
    auto router = std::make_unique<Router>();
    router->use(requestLogger(log));
    router->use(recoverFromCrash);
    router->add("GET", "/fail", failing);
    router->add("GET", "/late", failingAfterAnswer);
    router->add("GET", "/pipe", brokenPipe);
    router->add("GET", "/fine", fine);
    server = std::make_unique<TestServer>(std::move(router), ServerSettings{});
  }
  void TearDown() override {
    server.reset();
    setProcessLogFd(2);
    for (int fd : {err_[0], err_[1], out_[0], out_[1]}) ::close(fd);
  }
  static std::string drain(int fd) {
    std::string s;
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) s.assign(buf, static_cast<size_t>(n));
    return s;
  }
  int err_[2], out_[2];
  std::unique_ptr<TestServer> server;
};

TEST_F(CrashRecovery, AnswersEmpty500AndGoesOn) {
  RawConnection c(server->port());
  c.send("GET /fail HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "");
  std::string report = drain(err_[0]);
  EXPECT_EQ(report.substr(0, 7), "\n\n\x1b[31m");
  EXPECT_NE(report.find(" [Recovery] "), std::string::npos);
  EXPECT_NE(report.find(" panic recovered:\nhandler blew up\n"), std::string::npos) << report;
  EXPECT_EQ(report.substr(report.size() - 5), "\x1b[0m\n");
  EXPECT_EQ(report.find("Host: x"), std::string::npos);
  EXPECT_NE(drain(out_[0]).find("| 500 |"), std::string::npos);

  c.send("GET /fine HTTP/1.1\r\nHost: x\r\n\r\n");
  auto next = c.readResponse();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "fine");
}

TEST_F(CrashRecovery, AnswerAlreadySentStands) {
  RawConnection c(server->port());
  c.send("GET /late HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "sent");
  EXPECT_NE(drain(err_[0]).find("too late"), std::string::npos);
}

TEST_F(CrashRecovery, BrokenConnectionIsReportedWithTheRequestDump) {
  RawConnection c(server->port());
  c.send("GET /pipe HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer secret\r\n\r\n");
  c.readResponse();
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
