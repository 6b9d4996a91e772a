#include "notify/kept_connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace ferrobin {
namespace {

// A receiver on loopback that answers each request it reads with the next of `answers`, written
// in `pieces` with a pause between them, then closes the connection when the answer says so
// (`close_after`, after `hold`). With `drop_rest`, what came after the request it answered is
// thrown away, as a receiver that reads a request at a time would.
struct Answer {
  std::vector<std::string> pieces;
  bool close_after = false;
  std::chrono::milliseconds hold{0};
  bool drop_rest = false;
};

class ScriptedReceiver {
 public:
  explicit ScriptedReceiver(std::vector<Answer> answers) : answers_(std::move(answers)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedReceiver() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook?t=1"; }
  int port() const { return port_; }
  int connections() const { return connections_; }
  const std::vector<std::string>& requests() const { return requests_; }

 private:
  void serve() {
    size_t next = 0;
    while (next < answers_.size()) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      ++connections_;
      std::string in;
      while (next < answers_.size()) {
        if (!readRequest(fd, in)) break;
        const Answer& answer = answers_[next++];
        for (const std::string& piece : answer.pieces) {
          (void)::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::this_thread::sleep_for(answer.hold);
        if (answer.drop_rest) in.clear();
        if (answer.close_after) break;
      }
      ::close(fd);
    }
  }
  // Reads one request (its header and a Content-Length body) from `in` and the socket.
  bool readRequest(int fd, std::string& in) {
    while (true) {
      const size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        const size_t at = in.find("Content-Length: ");
        const size_t length = at == std::string::npos ? 0 : std::stoul(in.substr(at + 16));
        if (in.size() >= end + 4 + length) {
          requests_.push_back(in.substr(0, end + 4 + length));
          in.erase(0, end + 4 + length);
          return true;
        }
      }
      char buf[4096];
      const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0) return false;
      in.append(buf, static_cast<size_t>(got));
    }
  }

  std::vector<Answer> answers_;
  int listener_ = -1;
  int port_ = 0;
  int connections_ = 0;
  std::vector<std::string> requests_;
  std::thread thread_;
};

TEST(KeptConnection, ServesPlainHttpUrlsOnly) {
  EXPECT_NE(KeptConnection::forUrl("http://127.0.0.1:9/hook"), nullptr);
  EXPECT_NE(KeptConnection::forUrl("HTTP://[::1]/hook"), nullptr);
  for (const char* url : {"https://example.com/hook", "http://user:pw@example.com/hook",
                          "ftp://example.com/x", "not a url"}) {
    EXPECT_EQ(KeptConnection::forUrl(url), nullptr) << url;
  }
}

TEST(KeptConnection, ReadsAnswersHoweverTheyArriveAndKeepsTheConnection) {
  // Each answer in pieces: a whole one; a chunked one; one after an interim 100; one that runs to
  // the close (HTTP/1.0); then a kept connection the receiver closed without a word.
  ScriptedReceiver receiver({
      {.pieces = {"HTTP/1.1 200 OK\r\nContent-Le", "ngth: 2\r\n\r\no", "k"}},
      {.pieces = {"HTTP/1.1 403 Forbidden\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nno th\r\n",
                  "4\r\nanks\r\n0\r\n\r\n"},
       .close_after = true},
      {.pieces = {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 204 No Content\r\n\r\n"},
       .close_after = true},
      {.pieces = {"HTTP/1.0 200 OK\r\n\r\nbye"}, .close_after = true},
      {.pieces = {"HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n"}, .close_after = true},
      {.pieces = {"HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n"}},
  });
  auto kept = KeptConnection::forUrl(receiver.url());
  ASSERT_NE(kept, nullptr);
  struct Case {
    long status;
    std::string answer;
  };
  const std::vector<Case> cases = {{200, "ok"},  {403, "no thanks"}, {204, ""},
                                   {200, "bye"}, {202, ""},          {500, ""}};
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string answer, failure;
    EXPECT_EQ(kept->post("X-Test: 1\r\n", "{\"n\":1}", 5, answer, failure), cases[i].status)
        << i << ": " << failure;
    EXPECT_EQ(answer, cases[i].answer) << i;
  }
  // The first two shared a connection; each answer that closed its connection cost a new one.
  EXPECT_EQ(receiver.connections(), 5);
  ASSERT_EQ(receiver.requests().size(), cases.size());
  EXPECT_EQ(receiver.requests()[0],
            "POST /hook?t=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(receiver.port()) +
                "\r\nX-Test: 1\r\nContent-Length: 7\r\n\r\n{\"n\":1}");
}

TEST(KeptConnection, NoAnswerInTimeOrNoReceiverIsAFailure) {
  ScriptedReceiver silent({{.pieces = {}, .close_after = true, .hold = std::chrono::seconds(2)}});
  auto kept = KeptConnection::forUrl(silent.url());
  std::string answer, failure;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(kept->post("", "{}", 1, answer, failure), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(failure, "no answer within 1 s");

  auto nobody = KeptConnection::forUrl("http://127.0.0.1:9/hook");  // (discard: nothing listens)
  failure.clear();
  EXPECT_EQ(nobody->post("", "{}", 1, answer, failure), 0);
  EXPECT_NE(failure.find("could not connect"), std::string::npos) << failure;
}

std::string ok(std::string_view text) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" +
         std::string(text);
}

TEST(KeptConnection, PipelinedPostsAreAnsweredInOrderOnOneConnection) {
  // Four posts sent together, their answers in one piece and across pieces; the third closes
  // the connection, so the fourth is unanswered and goes again, on a new connection.
  ScriptedReceiver receiver({
      {.pieces = {ok("a") + "HTTP/1.1 503 Busy\r\nContent-Le"}},
      {.pieces = {"ngth: 0\r\n\r\n"}},
      {.pieces = {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nc"},
       .close_after = true},
      {.pieces = {ok("d")}},
  });
  auto kept = KeptConnection::forUrl(receiver.url());
  ASSERT_NE(kept, nullptr);
  const std::vector<std::string> bodies = {"{\"n\":1}", "{\"n\":2}", "{\"n\":3}", "{\"n\":4}"};
  std::vector<KeptConnection::Request> requests;
  for (const std::string& body : bodies) requests.push_back({"X-Test: 1\r\n", body});
  std::string failure;
  auto answers = kept->postAll(requests, 5, failure);
  ASSERT_EQ(answers.size(), 3u) << failure;
  EXPECT_EQ(failure, "the connection ended");
  const std::vector<std::pair<long, std::string>> expected = {{200, "a"}, {503, ""}, {200, "c"}};
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(std::make_pair(answers[i].status, answers[i].text), expected[i]) << i;
  }
  failure.clear();
  answers = kept->postAll({requests[3]}, 5, failure);
  ASSERT_EQ(answers.size(), 1u) << failure;
  EXPECT_EQ(answers[0].text, "d");
  EXPECT_TRUE(kept->pipelines());
  EXPECT_EQ(receiver.connections(), 2);
  ASSERT_EQ(receiver.requests().size(), 4u);
  for (size_t i = 0; i < bodies.size(); ++i) {
    EXPECT_TRUE(receiver.requests()[i].ends_with("\r\n\r\n" + bodies[i])) << i;
  }
}

TEST(KeptConnection, AReceiverThatDropsPipelinedPostsEndsPipelining) {
  ScriptedReceiver receiver({{.pieces = {ok("")}, .drop_rest = true}, {.pieces = {ok("")}}});
  auto kept = KeptConnection::forUrl(receiver.url());
  std::string failure;
  const auto start = std::chrono::steady_clock::now();
  const auto answers = kept->postAll({{"", "{}"}, {"", "{}"}}, 1, failure);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 200);
  EXPECT_EQ(failure, "no answer within 1 s");
  EXPECT_FALSE(kept->pipelines());
  std::string answer;
  EXPECT_EQ(kept->post("", "{}", 5, answer, failure), 200);  // one at a time still goes
}

}  // namespace
}  // namespace ferrobin
