// The real binary: start-up, fatal paths and the two logs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "support/http_client.h"
#include "support/temp_dir.h"

namespace ferrobin {
namespace {

using namespace ferrobin::testing;
using namespace std::chrono_literals;

// The port written in configurations of binaries that listen where the system picks (any_port):
// never listened on.
constexpr int kConfiguredPort = 1;

// The binary running in a working directory, its logs in files there.
class Binary {
 public:
  // Everything is prepared before the fork: the child of a process with running threads may
  // only make system calls.
  // `open_files`: the soft descriptor limit it starts with, when given. `any_port`: its listeners
  // take ports the system picks (a test seam), which port() and metricsPort() read from its log.
  explicit Binary(const TempDir& dir, std::vector<std::string> args = {},
                  rlim_t open_files = RLIM_INFINITY, bool any_port = true)
      : dir_(dir) {
    std::vector<char*> argv{const_cast<char*>("ferrobin")};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    static char seam[] = "FERROBIN_TEST_ANY_PORT=1";
    if (any_port) env.push_back(seam);
    env.push_back(nullptr);
    const std::string path = dir.path();
    // An earlier binary's logs in the same directory must not be read as this one's.
    std::filesystem::remove(path + "/stdout.log");
    std::filesystem::remove(path + "/stderr.log");
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(path.c_str()) != 0) ::_exit(99);
      if (open_files != RLIM_INFINITY) {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = open_files;
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      int out = ::open("stdout.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open("stderr.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execve(FERROBIN_BINARY, argv.data(), env.data());
      ::_exit(98);
    }
  }
  ~Binary() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The exit status, or -1 while still running after `wait`.
  int exitStatus(std::chrono::milliseconds wait = 5s) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  }
  // The port it listens on, once its log says so; -1 when it does not within seconds.
  int port() const { return loggedPort("listening on port "); }
  int metricsPort() const { return loggedPort("metrics on 127.0.0.1:"); }
  std::string err() const { return readFile(dir_ / "stderr.log"); }
  void signal(int number) const { ::kill(pid_, number); }
  pid_t pid() const { return pid_; }
  std::string out() const { return readFile(dir_ / "stdout.log"); }

  // Whether its log says `text` within seconds: lines come one at a time, and the reader may
  // look between two of them.
  bool logs(const std::string& text) const {
    for (int i = 0; i < 1000; ++i) {
      if (err().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // The port a log line names right after `before`; -1 when none comes within seconds.
  int loggedPort(const std::string& before) const {
    for (int i = 0; i < 1000; ++i) {
      std::string log = err();
      if (size_t at = log.find(before); at != std::string::npos) {
        return std::atoi(log.c_str() + at + before.size());
      }
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  }

 private:
  const TempDir& dir_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

const std::regex kLogLinePrefix(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");

TEST(Binary, MissingConfigIsFatal) {
  TempDir dir;
  Binary b(dir);
  EXPECT_EQ(b.exitStatus(), 1);
  std::string err = b.err();
  EXPECT_TRUE(std::regex_search(err, kLogLinePrefix));
  EXPECT_NE(err.find("read config config.yaml: open config.yaml: no such file or directory\n"),
            std::string::npos)
      << err;
}

TEST(Binary, UndecodableConfigIsFatal) {
  TempDir dir;
  writeFile(dir / "config.yaml", "server:\n  port: 1\n  port: 2\n");
  Binary b(dir);
  EXPECT_EQ(b.exitStatus(), 1);
  EXPECT_NE(b.err().find("parse config: "), std::string::npos) << b.err();
}

TEST(Binary, PortInUseWritesStartLineThenServerError) {
  TempDir dir;
  int holder = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(holder, 1);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin6_port);
  writeFile(dir / "config.yaml", "server:\n  port: " + std::to_string(port) + "\n");
  Binary b(dir, {}, RLIM_INFINITY, /*any_port=*/false);
  EXPECT_EQ(b.exitStatus(), 1);
  std::string err = b.err();
  size_t start =
      err.find("ferrobin starting on :" + std::to_string(port) + " (upload dir: ./uploads)\n");
  size_t failure = err.find("server error: listen tcp :" + std::to_string(port) +
                            ": bind: address already in use\n");
  EXPECT_NE(start, std::string::npos) << err;
  EXPECT_NE(failure, std::string::npos) << err;
  EXPECT_LT(start, failure);
  ::close(holder);
}

TEST(Binary, ServesAndLogsEveryRequestButRedirects) {
  TempDir dir;
  writeFile(dir / "config.yaml",
            "apikey: \"\"\nserver:\n  port: " + std::to_string(kConfiguredPort) +
                "\nupload:\n  chunkTtl: -1\n");
  Binary b(dir);
  const int port = b.port();
  ASSERT_GT(port, 0) << b.err();
  EXPECT_EQ(request(port, "GET", "/health").status, 200);
  EXPECT_EQ(request(port, "GET", "/nope?q=%22x%22").status, 404);
  EXPECT_EQ(request(port, "GET", "/health/").status, 301);
  EXPECT_EQ(request(port, "PUT", "/upload?" + signedQuery("", R"({"Key":"a.txt"})")).status, 200);
  const std::string parts = "/upload/parts?" + signedQuery("", R"({"UploadId":"u"})");
  const std::string abort = "/upload/abort?" + signedQuery("", R"({"UploadId":"u"})");
  EXPECT_EQ(request(port, "GET", parts).body, R"({"code":404,"message":"UploadId not found"})");
  EXPECT_EQ(request(port, "POST", abort).body, R"({"code":404,"message":"UploadId not found"})");
  std::this_thread::sleep_for(100ms);
  std::string out = b.out();
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  std::vector<std::string> lines;
  for (size_t pos = 0, nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    lines.push_back(out.substr(pos, nl - pos));
  }
  ASSERT_EQ(lines.size(), 5u) << out;
  // Lines are written as requests end, on whichever I/O thread served them: match by content.
  const std::regex shape(
      R"(\[ferrobin\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| (\d{3}) \| {0,7}\S+ \| +127\.0\.0\.1 \| (\S+) +(".*")$)");
  std::map<std::string, std::pair<std::string, std::string>> seen;  // path -> status, method
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    seen[m[3]] = {m[1], m[2]};
  }
  EXPECT_EQ(seen["\"/health\""], std::make_pair(std::string("200"), std::string("GET")));
  EXPECT_EQ(seen["\"/nope?q=%22x%22\""], std::make_pair(std::string("404"), std::string("GET")));
  EXPECT_EQ(seen["\"/upload?" + signedQuery("", R"({"Key":"a.txt"})") + "\""],
            std::make_pair(std::string("200"), std::string("PUT")));
  EXPECT_EQ(seen["\"" + parts + "\""], std::make_pair(std::string("404"), std::string("GET")));
  EXPECT_EQ(seen["\"" + abort + "\""], std::make_pair(std::string("404"), std::string("POST")));

  std::string err = b.err();
  size_t start = err.find("ferrobin starting on :" + std::to_string(kConfiguredPort));
  size_t warning = err.find("warning: apikey is empty: anyone can sign requests\n");
  EXPECT_NE(warning, std::string::npos) << err;
  EXPECT_LT(start, warning);
  EXPECT_NE(err.find("uploaded single file: a.txt (0 bytes)\n"), std::string::npos) << err;
}

// An upload whose head has arrived and half its body, with the server reading it.
std::unique_ptr<RawConnection> halfUpload(int port, const std::string& key) {
  auto c = std::make_unique<RawConnection>(port, 5000);
  c->send("PUT /upload?" + signedQuery("k", R"({"Key":")" + key + R"("})") +
          " HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(500, 'a'));
  std::this_thread::sleep_for(200ms);  // another process: nothing to wait on but time
  return c;
}

std::string stopConfig(int port, int grace) {
  return "apikey: k\nserver:\n  port: " + std::to_string(port) +
         "\n  shutdownGrace: " + std::to_string(grace) +
         "\nupload:\n  chunkTtl: -1\n  maxSize: 100000\n";
}

// With s3/port set the binary starts the S3 front beside the service, says where, warns of a
// short secret, answers there in S3's form, and stops both gently.
TEST(Binary, StartsTheS3FrontWhenConfigured) {
  TempDir dir;
  writeFile(dir / "config.yaml",
            "apikey: k\nserver:\n  metricsPort: 1\nupload:\n  chunkTtl: -1\ns3:\n  port: 1\n"
            "  credentials:\n    - {accessKeyId: AK, secretAccessKey: short}\n");
  Binary b(dir);
  ASSERT_GT(b.port(), 0) << b.err();
  const int s3 = b.loggedPort("s3 front on :");
  ASSERT_GT(s3, 0) << b.err();
  EXPECT_TRUE(b.logs("(bucket uploads, region us-east-1)\n")) << b.err();
  EXPECT_TRUE(b.logs("warning: s3/credentials: the secret of AK is shorter than 16 bytes\n"))
      << b.err();
  auto anonymous = request(s3, "PUT", "/uploads/a.txt", "x");
  EXPECT_EQ(anonymous.status, 403);
  EXPECT_NE(anonymous.body.find("<Code>AccessDenied</Code>"), std::string::npos) << anonymous.body;
  EXPECT_EQ(request(b.port(), "GET", "/health").status, 200);
  // Requests to the front count under their S3 operation (once their answer is written, which
  // may come after the client has read it).
  std::string metrics;
  for (int i = 0; i < 200; ++i) {
    metrics = request(b.metricsPort(), "GET", "/metrics").body;
    if (metrics.find(R"(route="s3 PutObject",status="403")") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(metrics.find(R"(route="s3 PutObject",status="403")"), std::string::npos) << metrics;
  b.signal(SIGTERM);
  EXPECT_EQ(b.exitStatus(), 0) << b.err();
}

// SIGTERM: connections waiting for a request close at once, a request in flight finishes and
// is answered, the process logs both lines and ends with 0.
TEST(Binary, StopsGentlyOnSigterm) {
  TempDir dir;
  writeFile(dir / "config.yaml", stopConfig(kConfiguredPort, 10));
  Binary b(dir);
  const int port = b.port();
  ASSERT_GT(port, 0) << b.err();
  RawConnection idle(port, 3000);
  auto upload = halfUpload(port, "gentle.bin");
  b.signal(SIGTERM);
  EXPECT_TRUE(idle.closedByPeer());
  ASSERT_TRUE(upload->send(std::string(500, 'b')));
  auto answer = upload->readResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, R"({"code":200,"data":{"key":"gentle.bin","size":1000}})");
  EXPECT_EQ(b.exitStatus(), 0) << b.err();
  EXPECT_EQ(readFile(dir / "uploads/gentle.bin"), std::string(500, 'a') + std::string(500, 'b'));
  std::string err = b.err();
  EXPECT_NE(err.find("shutting down: 1 requests in flight\n"), std::string::npos) << err;
  EXPECT_NE(err.find("stopped\n"), std::string::npos) << err;
}

// A second signal ends the process at once; a request past the grace is cut off. Neither leaves
// a partial file.
TEST(Binary, ASecondSignalOrTheGraceEndsItAtOnce) {
  for (int grace : {30, 0}) {
    SCOPED_TRACE(grace);
    TempDir dir;
    writeFile(dir / "config.yaml", stopConfig(kConfiguredPort, grace));
    Binary b(dir);
    const int port = b.port();
    ASSERT_GT(port, 0) << b.err();
    auto upload = halfUpload(port, "cut.bin");
    b.signal(SIGINT);
    if (grace > 0) {
      std::this_thread::sleep_for(100ms);
      b.signal(SIGINT);
    }
    int status = b.exitStatus(2s);
    EXPECT_EQ(status, grace > 0 ? 128 + SIGINT : 0) << b.err();
    EXPECT_FALSE(exists(dir / "uploads/cut.bin"));
  }
}

// A kill -9 while parts are being joined leaves the dead process's assembly file in the chunk
// directory; after a restart the upload is still completable, byte for byte, and no assembly file
// is left once it is.
TEST(Binary, KilledDuringAnAssemblyLeavesTheUploadCompletable) {
  TempDir dir;
  int port = -1;  // the running binary's
  writeFile(dir / "config.yaml", "apikey: k\nupload:\n  chunkTtl: -1\n  maxSize: 100000000\n");
  auto part = [&](int n) {
    std::string content(4 << 20, static_cast<char>('a' + n));
    auto r = request(port, "PUT",
                     "/upload?" + signedQuery("k", R"({"Key":"k","UploadId":"u","PartNumber":)" +
                                                       std::to_string(n) + "}"),
                     content);
    EXPECT_EQ(r.status, 200) << r.body;
    return content;
  };
  // A directory removed under the scan (the server retires chunk directories behind its answers)
  // counts as something still there, to be looked at again.
  auto assemblies = [&] {
    std::vector<std::string> found;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(dir.path(), ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->path().filename().string().rfind("..assembly.", 0) == 0) {
        found.push_back(it->path());
      }
    }
    if (ec) found.push_back("(a directory went away during the scan)");
    return found;
  };
  std::string whole;
  {
    Binary first(dir);
    port = first.port();
    ASSERT_GT(port, 0) << first.err();
    for (int n = 1; n <= 8; ++n) whole += part(n);
    first.signal(SIGKILL);
    EXPECT_EQ(first.exitStatus(), 128 + SIGKILL);
  }
  EXPECT_EQ(assemblies().size(), 1u);
  Binary second(dir);
  port = second.port();
  ASSERT_GT(port, 0) << second.err();
  whole += part(9);
  auto r = request(port, "POST",
                   "/upload/complete?" + signedQuery("k", R"({"Key":"out.bin","UploadId":"u"})"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(readFile(dir / "uploads/out.bin"), whole);
  for (int i = 0; i < 300 && !assemblies().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(assemblies(), std::vector<std::string>{});
}

// The command line: --check-config prints the settings in force (never the key), --config
// names the file, anything unknown is a usage error; the example's key warns at the start.
TEST(Binary, CommandLine) {
  TempDir dir;
  writeFile(dir / "other.yaml", "apikey: \"change-me-to-a-long-random-secret\"\nserver:\n  port: " +
                                    std::to_string(kConfiguredPort) +
                                    "\nsigning:\n  strict: true\nupload:\n  maxsize: 10\n");
  Binary check(dir, {"--check-config", "--config", "other.yaml"});
  EXPECT_EQ(check.exitStatus(), 0) << check.err();
  std::string settings = check.out();
  for (const std::string& line :
       std::vector<std::string>{"apikey: (the example's placeholder: change it)\n",
                                "  port: " + std::to_string(kConfiguredPort),
                                "  shutdownGrace: 30\n", "  chunkTtl: 86400\n", "  strict: true\n",
                                "  maxLifetime: 604800\n", "  dir: ./uploads\n"}) {
    EXPECT_NE(settings.find(line), std::string::npos) << line << "\n" << settings;
  }
  EXPECT_EQ(settings.find("change-me"), std::string::npos);
  EXPECT_EQ(check.err(),
            "warning: upload/maxsize names no setting (did you mean upload/maxSize?)\n"
            "warning: upload/maxSize is 0: only empty files can be stored\n");
  writeFile(dir / "bad.yaml", "server:\n  port: x\n");
  Binary bad(dir, {"--config=bad.yaml", "--check-config"});
  EXPECT_EQ(bad.exitStatus(), 1);
  EXPECT_NE(bad.err().find("parse config: "), std::string::npos) << bad.err();
  Binary valueless(dir, {"--config"});
  EXPECT_EQ(valueless.exitStatus(), 2);
  EXPECT_EQ(valueless.err().rfind("ferrobin: ", 0), 0u) << valueless.err();
  EXPECT_NE(valueless.err().find("\nusage: ferrobin"), std::string::npos) << valueless.err();
  Binary unknown(dir, {"--port", "1"});
  EXPECT_EQ(unknown.exitStatus(), 2);
  EXPECT_NE(unknown.err().find("ferrobin: unknown argument --port\nusage: ferrobin"),
            std::string::npos)
      << unknown.err();
  Binary serving(dir, {"--config", "other.yaml"});
  ASSERT_GT(serving.port(), 0) << serving.err();
  EXPECT_EQ(request(serving.port(), "GET", "/health").status, 200);
  EXPECT_NE(serving.err().find("warning: apikey is the example's placeholder: anyone can sign "
                               "requests\n"),
            std::string::npos)
      << serving.err();
  EXPECT_EQ(serving.err().find("maxsize"), std::string::npos) << serving.err();
  // With one address set, the start line names it.
  TempDir one;
  writeFile(one / "config.yaml", "server:\n  address: \"::1\"\nupload:\n  chunkTtl: -1\n");
  Binary local(one);
  for (int i = 0; i < 200 && local.err().find("starting on") == std::string::npos; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(std::regex_search(
      local.err(), std::regex(R"(ferrobin starting on \[::1\]:\d+ \(upload dir: \./uploads\)\n)")))
      << local.err();
}

// The soft descriptor limit is raised to the hard one at start and said. One client holding more
// idle connections than the server has descriptors for (the limit lowered on the running server)
// does not starve the others: the idle ones are closed, longest idle first.
TEST(Binary, IdleConnectionsGiveWayWhenDescriptorsRunOut) {
  TempDir dir;
  writeFile(dir / "config.yaml", "apikey: k\nupload:\n  chunkTtl: -1\n");
  rlimit hard{};
  ::getrlimit(RLIMIT_NOFILE, &hard);
  ASSERT_GT(hard.rlim_max, 512u);
  Binary b(dir, {}, 512);
  const int port = b.port();
  ASSERT_GT(port, 0) << b.err();
  EXPECT_NE(
      b.err().find("open files limit: " + std::to_string(hard.rlim_max) + " (raised from 512)\n"),
      std::string::npos)
      << b.err();
  rlimit low{256, 256};
  ASSERT_EQ(::prlimit(b.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<RawConnection>(port, 5000));
    ASSERT_TRUE(idle.back()->ok());
  }
  RawConnection probe(port, 10000);
  ASSERT_TRUE(probe.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = probe.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(idle.front()->closedByPeer());
}

// The metric lines of a Prometheus text page, by name and labels.
std::map<std::string, double> metricValues(const std::string& page) {
  std::map<std::string, double> values;
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    size_t space = line.rfind(' ');
    values[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return values;
}

// The metrics listener, with the configuration given by an absolute path: requests by route and
// status, their durations, bytes stored, what waits in the chunk area, open connections. The
// upload port's routes stay as they are; a metrics port already taken is fatal.
TEST(Binary, MetricsCountWhatHappened) {
  TempDir dir;
  writeFile(dir / "conf/m.yaml",
            "apikey: k\nserver:\n  metricsPort: " + std::to_string(kConfiguredPort) +
                "\nupload:\n  chunkTtl: -1\n  maxSize: 100\n  dir: " + (dir / "up") + "\n");
  Binary b(dir, {"--config", dir / "conf/m.yaml"});
  const int port = b.port(), metrics_port = b.metricsPort();
  ASSERT_GT(port, 0) << b.err();
  ASSERT_GT(metrics_port, 0) << b.err();
  EXPECT_EQ(request(port, "GET", "/health").status, 200);
  EXPECT_EQ(request(port, "GET", "/health").status, 200);
  EXPECT_EQ(request(port, "GET", "/metrics").status, 404);
  EXPECT_EQ(
      request(port, "PUT", "/upload?" + signedQuery("k", R"({"Key":"a.txt"})"), "12345").status,
      200);
  const std::string part = R"({"Key":"m.bin","UploadId":"u","PartNumber":1})";
  EXPECT_EQ(request(port, "PUT", "/upload?" + signedQuery("k", part), "1234567").status, 200);
  EXPECT_EQ(request(port, "PUT", "/upload?" + signedQuery("other", part), "x").status, 403);
  RawConnection open(port, 2000);
  ASSERT_TRUE(open.ok());
  std::this_thread::sleep_for(100ms);  // the server takes the connection on its own threads
  auto page = request(metrics_port, "GET", "/metrics");
  ASSERT_EQ(page.status, 200);
  auto values = metricValues(page.body);
  for (const auto& [metric, value] : std::vector<std::pair<std::string, double>>{
           {R"(ferrobin_requests_total{route="GET /health",status="200"})", 2},
           {R"(ferrobin_requests_total{route="none",status="404"})", 1},
           {R"(ferrobin_requests_total{route="PUT /upload",status="200"})", 2},
           {R"(ferrobin_requests_total{route="PUT /upload",status="403"})", 1},
           {R"(ferrobin_request_duration_seconds_count{route="PUT /upload"})", 3},
           {R"(ferrobin_request_duration_seconds_count{route="POST /upload/complete"})", 0},
           {"ferrobin_stored_bytes_total", 12},
           {"ferrobin_uploads_in_progress", 0},
           {"ferrobin_chunk_directories", 1},
           {"ferrobin_open_connections", 1},
           {"ferrobin_cleaner_passes_total", 0}}) {
    ASSERT_TRUE(values.count(metric)) << metric << "\n" << page.body;
    EXPECT_EQ(values[metric], value) << metric;
  }
  // The part and its assembly, which the server starts behind the answer.
  for (int i = 0; i < 200 && values["ferrobin_chunk_bytes"] != 14; ++i) {
    std::this_thread::sleep_for(10ms);
    values = metricValues(request(metrics_port, "GET", "/metrics").body);
  }
  EXPECT_EQ(values["ferrobin_chunk_bytes"], 14);
  EXPECT_NE(b.err().find("metrics on 127.0.0.1:" + std::to_string(metrics_port) + "/metrics\n"),
            std::string::npos)
      << b.err();
  // Only /metrics itself; a scrape is answered at once while another connection idles.
  EXPECT_EQ(request(metrics_port, "GET", "/metrics/").status, 404);
  EXPECT_EQ(request(metrics_port, "GET", "/METRICS").status, 404);
  RawConnection idle(metrics_port, 2000);
  ASSERT_TRUE(idle.ok());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(request(metrics_port, "GET", "/metrics").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);

  TempDir second;
  writeFile(second / "config.yaml", "server:\n  port: " + std::to_string(kConfiguredPort) +
                                        "\n  metricsPort: " + std::to_string(metrics_port) + "\n");
  // Without the seam: the metrics port is taken before the service's own port is listened on.
  Binary taken(second, {}, RLIM_INFINITY, /*any_port=*/false);
  EXPECT_EQ(taken.exitStatus(), 1);
  EXPECT_NE(taken.err().find("metrics listener on 127.0.0.1:" + std::to_string(metrics_port) +
                             ": metrics port " + std::to_string(metrics_port) + " is in use\n"),
            std::string::npos)
      << taken.err();
}

}  // namespace
}  // namespace ferrobin
