// The HTTP front end to end: the real server in-process on a loopback port, raw sockets.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "http/http_server.h"
#include "http/router.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace ferrobin {
namespace {

using namespace ferrobin::testing;
using namespace std::chrono_literals;

class HttpFront : public ::testing::Test {
 protected:
  TempDir dir;
  std::unique_ptr<TestServer> server;
  void start(ServerSettings s = {}) {
    server = std::make_unique<TestServer>(testConfig(dir.path()), s);
  }
  int port() const { return server->port(); }
  std::string put(const std::string& options) {
    return "/upload?" + signedQuery("test-key", options);
  }
};

TEST_F(HttpFront, HealthAnswersJsonWithoutSignature) {
  start();
  auto r = request(port(), "GET", "/health?signature=x&options=y");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(std::regex_match(
      r.body, std::regex(R"(\{"status":"ok","timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\})")))
      << r.body;
}

TEST_F(HttpFront, KeepAliveAndPipelining) {
  start();
  RawConnection c(port());
  ASSERT_TRUE(
      c.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\nGET /nope HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto a = c.readResponse();
  auto b = c.readResponse();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(b->status, 404);
  EXPECT_EQ(b->body, "404 page not found");
  ASSERT_TRUE(c.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto again = c.readResponse();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);

  RawConnection old(port());
  old.send("GET /health HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(old.readResponse());
  EXPECT_TRUE(old.closedByPeer());

  RawConnection old_kept(port());
  old_kept.send("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  auto kept = old_kept.readResponse();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->header("Connection"), "keep-alive");
  old_kept.send("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_TRUE(old_kept.readResponse());
}

// A head sent in two pieces, cut inside its blank line, is answered. Whether the server reads the
// pieces apart is up to the network; the search for the head's end across reads cut there is
// FindHeadEnd.AcrossReads.
TEST_F(HttpFront, HeadArrivingInPiecesIsAnswered) {
  start();
  RawConnection c(port(), 2000);
  ASSERT_TRUE(c.send("GET /health HTTP/1.1\r\nHost: x\r\n\r"));
  ASSERT_TRUE(c.send("\n"));
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Answers that no longer fit the socket's send buffer (the client sends on and reads late) must
// still arrive whole and in order. Redirects echo the query, so each answer is a few KiB.
TEST_F(HttpFront, PipelinedAnswersSurviveAFullSendBuffer) {
  start();
  RawConnection c(port(), 5000, 4096);
  constexpr int kRequests = 4000;
  const std::string query(1500, 'q');
  std::thread sender([&] {
    for (int i = 0; i < kRequests; ++i) {
      c.send("GET /health/?" + std::to_string(i) + query + " HTTP/1.1\r\nHost: x\r\n\r\n");
    }
  });
  // Read nothing until the answers back up: the client's small receive queue holds some, and
  // the server's send buffer the rest.
  for (int i = 0; i < 500 && c.unreadInKernel() < 2048; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(c.unreadInKernel(), 2048u) << "the answers never backed up";
  int answered = 0, in_order = 0;
  for (; answered < kRequests; ++answered) {
    auto r = c.readResponse();
    if (!r) break;
    in_order +=
        r->status == 301 && r->header("Location") == "/health?" + std::to_string(answered) + query;
  }
  sender.join();
  EXPECT_EQ(answered, kRequests);
  EXPECT_EQ(in_order, kRequests);
}

TEST_F(HttpFront, MalformedAndOversizedHeadsAreRefusedAndClosed) {
  start();
  struct Case {
    std::string bytes;
    int status;
  };
  std::vector<Case> cases = {
      {"GARBAGE\r\n\r\n", 400},
      {"PUT /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"GET /health HTTP/1.1\r\n\r\n", 400},
      {"GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(kMaxHeadBytes, 'a') + "\r\n\r\n",
       431},
  };
  for (const auto& c : cases) {
    RawConnection conn(port());
    conn.send(c.bytes);
    auto r = conn.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(conn.closedByPeer());
  }
  // A header line far over 64 KiB but within the head limit is fine.
  auto r = request(port(), "GET", "/health", "", {"X-Big: " + std::string(300 * 1024, 'b')});
  EXPECT_EQ(r.status, 200);
}

TEST_F(HttpFront, ReadTimeoutCoversHeadAndIdleWait) {
  ServerSettings s;
  s.read_timeout = 300ms;
  start(s);
  RawConnection stalled(port());
  stalled.send("GET /health HTTP/1.1\r\nHo");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(stalled.closedByPeer());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(stalled.pending().empty());  // no answer to a stalled head

  RawConnection idle(port());
  idle.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(idle.readResponse());
  EXPECT_TRUE(idle.closedByPeer());
}

// The head time-out bounds the wait for a request head, a connection that never sends a byte and
// a kept-alive one included; a body slower than it is fine, the read time-out covers that.
TEST_F(HttpFront, HeaderTimeoutBoundsTheHeadOnly) {
  ServerSettings s;
  s.header_timeout = 300ms;
  s.read_timeout = 20s;
  start(s);
  RawConnection silent(port());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.closedByPeer());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);

  RawConnection slow_head(port());
  slow_head.send("GET /health HTTP/1.1\r\nHo");
  EXPECT_TRUE(slow_head.closedByPeer());
  EXPECT_TRUE(slow_head.pending().empty());

  RawConnection slow_body(port());
  slow_body.send("PUT " + put(R"({"Key":"slow.txt"})") +
                 " HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\na");
  std::this_thread::sleep_for(600ms);  // twice the head time-out, mid-body
  slow_body.send("bc");
  auto stored = slow_body.readResponse();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 200) << stored->body;
  EXPECT_EQ(readFile(dir / "slow.txt"), "abc");
  EXPECT_TRUE(slow_body.closedByPeer());  // then idle past the head time-out
}

TEST_F(HttpFront, ReadTimeoutCoversTheBody) {
  ServerSettings s;
  s.read_timeout = 400ms;
  start(s);
  RawConnection c(port());
  c.send("PUT " + put(R"({"Key":"slow.txt"})") +
         " HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_NE(r->body.find("i/o timeout"), std::string::npos) << r->body;
  EXPECT_FALSE(exists(dir / "slow.txt"));
}

TEST_F(HttpFront, WriteTimeoutCountsFromTheEndOfTheHead) {
  ServerSettings s;
  s.write_timeout = 300ms;
  start(s);
  RawConnection c(port());
  c.send("PUT " + put(R"({"Key":"w.txt"})") + " HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\na");
  std::this_thread::sleep_for(600ms);
  c.send("bc");
  // The body arrived and was stored, but the answer is past its deadline: no answer, closed.
  EXPECT_FALSE(c.readResponse());
}

TEST_F(HttpFront, ContinueOnlyWhenTheBodyIsRead) {
  start();
  RawConnection ok(port());
  ok.send("PUT " + put(R"({"Key":"c.txt"})") +
          " HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  auto interim = ok.readResponse();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ok.send("hello");
  auto done = ok.readResponse();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200);
  EXPECT_EQ(readFile(dir / "c.txt"), "hello");

  RawConnection refused(port());
  refused.send(
      "PUT /upload?signature=bad&options=%7B%7D HTTP/1.1\r\nHost: x\r\nExpect: "
      "100-continue\r\nContent-Length: 100000000\r\n\r\n");
  auto r = refused.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, R"({"code":403,"message":"invalid signature"})");
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(refused.closedByPeer());
}

TEST_F(HttpFront, UnreadBodyRule) {
  start();
  // 256 KiB or more announced and unread: not read on, closed after the answer.
  RawConnection big(port());
  big.send("PUT /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 262144\r\n\r\n");
  auto r = big.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(big.closedByPeer());

  // Less than 256 KiB: discarded, the connection stays usable.
  RawConnection small(port());
  small.send("PUT /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 262143\r\n\r\n" +
             std::string(262143, 'x') + "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  auto first = small.readResponse();
  auto second = small.readResponse();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 403);
  EXPECT_EQ(first->header("Connection"), "");
  EXPECT_EQ(second->status, 200);

  // A chunked body going on past 256 KiB: closed.
  RawConnection chunked(port());
  std::string body;
  for (int i = 0; i < 40; ++i) body += "2000\r\n" + std::string(0x2000, 'c') + "\r\n";
  chunked.send("PUT /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + body);
  auto c = chunked.readResponse();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->header("Connection"), "close");
}

TEST_F(HttpFront, AnswerFraming) {
  start();
  // A batch deletion answer grows with its keys: over 2048 bytes it is chunked to HTTP/1.1 and
  // unframed, then closed, to HTTP/1.0.
  std::string keys = "{\"keys\":[";
  for (int i = 0; i < 100; ++i)
    keys += std::string(i ? "," : "") + "\"missing-" + std::to_string(i) + "\"";
  keys += "]}";
  std::string target = "/upload/delete?" + signedQuery("test-key", "{}");
  auto r = request(port(), "POST", target, keys);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.chunked);
  EXPECT_GT(r.body.size(), 2048u);

  RawConnection old(port());
  old.send("POST " + target + " HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: " +
           std::to_string(keys.size()) + "\r\n\r\n" + keys);
  auto o = old.readResponse();
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->chunked);
  EXPECT_FALSE(o->has_length);
  EXPECT_EQ(o->body, r.body);

  auto small = request(port(), "GET", "/health");
  EXPECT_TRUE(small.has_length);
}

TEST_F(HttpFront, ChunkedRequestBody) {
  start();
  RawConnection c(port());
  c.send("PUT " + put(R"({"Key":"chunked.txt"})") +
         " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
         "chunked\r\n\r\n5\r\nhello\r\n1;x=y\r\n!\r\n0\r\n\r\n");
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(readFile(dir / "chunked.txt"), "hello!");
}

size_t openDescriptors() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// What each open descriptor refers to ("7 -> socket:[1234]"), to tell what stayed open.
std::set<std::string> descriptorTargets() {
  std::set<std::string> targets;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      char target[256] = {};
      std::string link = std::string("/proc/self/fd/") + e->d_name;
      if (::readlink(link.c_str(), target, sizeof target - 1) > 0) {
        targets.insert(std::string(e->d_name) + " -> " + target);
      }
    }
    closedir(d);
  }
  return targets;
}

// The TCP connection behind a descriptor target "socket:[inode]" (" port 40000 <- 12345 state
// 08", hexadecimal as the kernel lists them; 08 is CLOSE_WAIT), or nothing.
std::string tcpState(const std::string& target) {
  std::smatch m;
  if (!std::regex_search(target, m, std::regex(R"(socket:\[(\d+)\])"))) return {};
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (inode != m[1].str()) continue;
      return " (port " + local.substr(local.rfind(':') + 1) + " <- " +
             remote.substr(remote.rfind(':') + 1) + " state " + state + " queues " + queues + ")";
    }
  }
  return {};
}

std::string added(const std::set<std::string>& before, const std::set<std::string>& after) {
  std::string out;
  for (const auto& t : after) {
    if (!before.contains(t)) out += " " + t + tcpState(t);
  }
  return out;
}

size_t residentKib() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE)) / 1024;
}

TEST_F(HttpFront, TenThousandBadConnectionsLeaveNothingBehind) {
  ServerSettings s;
  s.read_timeout = 2s;
  start(s);
  const std::vector<std::string> bad = {
      "GARBAGE\r\n\r\n", "GET / HTTP/1.1\r\n\r\n", "PUT /upload", "",
      "GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nab"};
  // A warm-up round fills the allocator's caches; what the measured round leaves is growth.
  // Sockets are counted here: the second I/O thread's reactor makes its descriptors with its first
  // connection, and they stay.
  auto sockets = [] {
    const auto targets = descriptorTargets();
    return std::count_if(targets.begin(), targets.end(), [](const std::string& t) {
      return t.find("socket:") != std::string::npos;
    });
  };
  const auto sockets_idle = sockets();
  for (int i = 0; i < 2000; ++i) {
    RawConnection c(port(), 2000);
    c.send(bad[i % bad.size()]);
  }
  // Its connections end by their answers, or by the read time-out.
  for (int i = 0; i < 60 && sockets() > sockets_idle; ++i) std::this_thread::sleep_for(100ms);
  size_t fds_before = openDescriptors();
  const auto targets_before = descriptorTargets();
  size_t rss_before = residentKib();
  for (int i = 0; i < 10000; ++i) {
    RawConnection c(port(), 2000);
    ASSERT_TRUE(c.ok());
    c.send(bad[i % bad.size()]);
    if (i % 2) c.shutdownWrite();
  }
  // Every connection ends: by its answer, by the client closing, or by the read time-out. The
  // wait allows for a loaded machine, where the server may still be taking the last connections
  // from its accept queue after the client is done; a descriptor left behind stays past any wait.
  for (int i = 0; i < 200 && openDescriptors() > fds_before; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LE(openDescriptors(), fds_before)
      << "still open:" << added(targets_before, descriptorTargets());
  // Nothing per connection stays behind (the bound leaves room for the sanitizers' own caches).
  EXPECT_LT(residentKib(), rss_before + 24 * 1024);
  EXPECT_EQ(request(port(), "GET", "/health").status, 200);
}

// The request log while both I/O threads serve: every request's line, whole, in the file soon
// after its answer (not only when the server stops; the wait allows for a slow machine).
TEST_F(HttpFront, EveryRequestIsLoggedWholeAndSoon) {
  TempDir logs;
  const std::string log_path = logs.path() + "/access.log";
  int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  server = std::make_unique<TestServer>(testConfig(dir.path()), ServerSettings{}, fd);
  auto lines = [&] {
    std::vector<std::string> all;
    std::string text = readFile(log_path), line;
    for (char ch : text) {
      if (ch != '\n') {
        line += ch;
        continue;
      }
      all.push_back(line);
      line.clear();
    }
    if (!line.empty()) all.push_back(line + " (no line break)");
    return all;
  };
  auto waitFor = [&](size_t count) {
    for (int i = 0; i < 500 && lines().size() < count; ++i) std::this_thread::sleep_for(10ms);
    return lines();
  };

  EXPECT_EQ(request(port(), "GET", "/health?alone").status, 200);
  auto first = waitFor(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NE(first[0].find("\"/health?alone\""), std::string::npos) << first[0];

  constexpr int kConnections = 8, kEach = 250;
  std::vector<std::thread> clients;
  for (int c = 0; c < kConnections; ++c) {
    clients.emplace_back([&, c] {
      RawConnection conn(port());
      for (int i = 0; i < kEach; ++i) {
        std::string target = "/health?c=" + std::to_string(c) + "&i=" + std::to_string(i);
        if (!conn.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n")) return;
        auto r = conn.readResponse();
        if (!r || r->status != 200) return;
      }
    });
  }
  for (auto& t : clients) t.join();
  auto all = waitFor(1 + kConnections * kEach);
  ASSERT_EQ(all.size(), size_t{1 + kConnections * kEach});
  std::set<std::string> targets;
  const std::regex whole(
      R"re(\[ferrobin\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| 200 \|.* \| GET +"(/health\?[^"]*)")re");
  for (const auto& line : all) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
    targets.insert(m[1]);
  }
  EXPECT_EQ(targets.size(), all.size());
  server.reset();
  EXPECT_EQ(lines().size(), all.size());
  ::close(fd);
}

}  // namespace
}  // namespace ferrobin

namespace ferrobin {
namespace {

using namespace ferrobin::testing;

// A request whose framing a proxy could read otherwise, with a request pipelined after it on
// the same connection: exactly the answers listed, then the connection closes (or, for the
// control rows, the follow-up is answered too).
struct FramingCase {
  std::string name;
  std::string request;  // a %s stands for a signed upload query
  std::vector<int> statuses;
  bool closes;
};

std::ostream& operator<<(std::ostream& os, const FramingCase& c) { return os << c.name; }

class Framing : public ::testing::TestWithParam<FramingCase> {};

TEST_P(Framing, OneAnswerPerIntendedRequest) {
  const FramingCase& c = GetParam();
  TempDir dir;
  TestServer server(testConfig(dir.path()));
  std::string raw = c.request;
  if (auto at = raw.find("%s"); at != std::string::npos) {
    raw.replace(at, 2, signedQuery("test-key", R"({"Key":"f.txt"})"));
  }
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.send(raw + "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (int want : c.statuses) {
    auto answer = conn.readResponse();
    ASSERT_TRUE(answer) << "missing answer " << want;
    EXPECT_EQ(answer->status, want) << answer->body;
  }
  if (c.closes) {
    EXPECT_TRUE(conn.closedByPeer());
    EXPECT_EQ(conn.pending(), "");
  } else {
    auto follow_up = conn.readResponse();
    ASSERT_TRUE(follow_up);
    EXPECT_EQ(follow_up->status, 404);
  }
}

const std::string kHealth = "GET /health HTTP/1.1\r\nHost: x\r\n";
const std::string kPut = "PUT /upload?%s HTTP/1.1\r\nHost: x\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, Framing,
    ::testing::Values(
        FramingCase{"LengthAndChunked",
                    kHealth + "Content-Length: 40\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                    {400},
                    true},
        FramingCase{"ChunkedAndLength",
                    kHealth + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
                    {400},
                    true},
        FramingCase{"LengthAndTabChunked",
                    kHealth + "Content-Length: 5\r\nTransfer-Encoding:\tchunked\r\n\r\n0\r\n\r\n",
                    {400},
                    true},
        FramingCase{"LengthAndUpperChunkedOnUpload",
                    kPut + "Content-Length: 5\r\nTransfer-Encoding: CHUNKED\r\n\r\n0\r\n\r\n",
                    {400},
                    true},
        FramingCase{"ChunkedInHttp10WithLength",
                    "PUT /upload?%s HTTP/1.0\r\nContent-Length: 4\r\nTransfer-Encoding: "
                    "chunked\r\nConnection: keep-alive\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
                    {400},
                    true},
        FramingCase{"ChunkedInHttp10",
                    "PUT /upload?%s HTTP/1.0\r\nTransfer-Encoding: chunked\r\nConnection: "
                    "keep-alive\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
                    {400},
                    true},
        FramingCase{"BlankBeforeChunkSize",
                    kPut + "Transfer-Encoding: chunked\r\n\r\n 5\r\nhello\r\n0\r\n\r\n",
                    {400},
                    true},
        FramingCase{"BlankAfterChunkSize",
                    kPut + "Transfer-Encoding: chunked\r\n\r\n5 \r\nhello\r\n0\r\n\r\n",
                    {400},
                    true},
        FramingCase{"RequestAsTrailer",
                    kPut + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nGET /x "
                           "HTTP/1.1\r\nHost: x\r\n\r\n",
                    {400},
                    true},
        FramingCase{"ChunkedWithExtensionAndTrailer",
                    kPut + "Transfer-Encoding: chunked\r\n\r\n5 ;ext=1\r\nhello\r\n0\r\nX-Sum: "
                           "1\r\n\r\n",
                    {200},
                    false},
        FramingCase{"LengthOnly", kPut + "Content-Length: 5\r\n\r\nhello", {200}, false},
        // A bare LF ends no line: a front that splits on CRLF alone would frame otherwise.
        FramingCase{"BareLfBetweenHeaders",
                    kHealth + "Dummy: x\nContent-Length: 23\r\n\r\nGET /admin HTTP/1.1\r\n\r\n",
                    {400},
                    true},
        FramingCase{"BareLfEndsTheHead", "GET /health HTTP/1.1\nHost: x\n\n", {400}, true},
        FramingCase{
            "BareLfAfterTheRequestLine", "GET /health HTTP/1.1\nHost: x\r\n\r\n", {400}, true},
        FramingCase{"BareLfAfterChunkSize",
                    kPut + "Transfer-Encoding: chunked\r\n\r\n5\nhello\r\n0\r\n\r\n",
                    {400},
                    true},
        FramingCase{"BareLfInTrailer",
                    kPut + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-Sum: 1\n\r\n",
                    {400},
                    true},
        FramingCase{"ChunkExtensionWithoutName",
                    kPut + "Transfer-Encoding: chunked\r\n\r\n5;\r\nhello\r\n0\r\n\r\n",
                    {400},
                    true},
        FramingCase{"ChunkExtensionUnbalancedQuote",
                    kPut + "Transfer-Encoding: chunked\r\n\r\n5;a=\"b\r\nhello\r\n0\r\n\r\n",
                    {400},
                    true},
        FramingCase{
            "ChunkExtensionsQuotedAndBare",
            kPut + "Transfer-Encoding: chunked\r\n\r\n5 ; a=\"b;\\\"c\" ;d\r\nhello\r\n0\r\n\r\n",
            {200},
            false},
        // RFC 9112 2.2: a few empty lines before a request line are ignored, on a new connection
        // and between kept-alive requests; more are a malformed request.
        FramingCase{"EmptyLinesBeforeTheRequest", "\r\n\r\n" + kHealth + "\r\n", {200}, false},
        FramingCase{"EmptyLineAfterABody",
                    kPut + "Content-Length: 5\r\n\r\nhello\r\n" + kHealth + "\r\n",
                    {200, 200},
                    false},
        FramingCase{"FiveEmptyLines", "\r\n\r\n\r\n\r\n\r\n" + kHealth + "\r\n", {400}, true}),
    [](const auto& info) { return info.param.name; });

// server/address: the listener takes that one address; a text that is no IP address, or one
// this host does not have, fails with the address in the message.
TEST(HttpListen, OnOneAddressOnly) {
  Router router;
  router.add("GET", "/health", [](Exchange& ex) { return ex.send(200, "text/plain", "ok"); });
  HttpServer server(router, ServerSettings{.threads = 1});
  ASSERT_TRUE(server.listen(0, "127.0.0.1"));
  std::thread serving([&] { server.serve(); });
  EXPECT_EQ(request(server.port(), "GET", "/health").body, "ok");
  server.stop();
  serving.join();
  HttpServer other(router, ServerSettings{.threads = 1});
  EXPECT_EQ(other.listen(9, "localhost").error().message,
            "listen tcp localhost:9: invalid IP address");
  EXPECT_EQ(other.listen(9, "192.0.2.1").error().message,
            "listen tcp 192.0.2.1:9: bind: cannot assign requested address");
}

}  // namespace
}  // namespace ferrobin
