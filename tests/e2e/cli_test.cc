// ferrobin-cli end to end against the real server on a loopback port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <random>
#include <regex>
#include <thread>

#include "base/crc32c.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace ferrobin {
namespace {

std::string crcOf(const std::string& data) { return crc32cHex(crc32c(data.data(), data.size())); }

using namespace ferrobin::testing;
namespace fs = std::filesystem;

struct CliRun {
  int status = -1;
  std::string out, err;
};

class Cli : public ::testing::Test {
 protected:
  TempDir dir, work;
  std::string log_path = work / "requests.log";
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  std::unique_ptr<TestServer> server;

  void SetUp() override {
    Config c = testConfig(dir.path());
    c.Upload.MaxSize = 256 << 20;
    server = std::make_unique<TestServer>(c, ServerSettings{}, log_fd);
  }
  void TearDown() override {
    server.reset();
    ::close(log_fd);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server->port()); }

  // Runs the client; with `input`, its standard input is a pipe that carries those bytes.
  CliRun run(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
             const std::string* input = nullptr) {
    return finish(spawn(args, env, input));
  }
  // Starts the client, as run() does, without waiting for it. Everything is prepared before the
  // fork: the child of a process with running threads may only make system calls (another
  // thread may have held the allocator's lock at the fork).
  // `stdin_fd`, when given, is the client's standard input (and `input` is not).
  pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
              const std::string* input = nullptr, const std::string& service_url = "",
              int stdin_fd = -1) {
    const std::string out = work / "cli.out", err = work / "cli.err";
    const std::vector<std::string> environment =
        childEnvironment({"FERROBIN_URL=" + (service_url.empty() ? url() : service_url),
                          "FERROBIN_API_KEY=test-key"},
                         env);
    std::vector<char*> envp, argv{const_cast<char*>(FERROBIN_CLI)};
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int p[2] = {-1, -1};
    if (input && ::pipe(p) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
      if (input) {
        if (::fork() == 0) {
          ::close(p[0]);
          for (size_t at = 0; at < input->size();) {
            ssize_t n = ::write(p[1], input->data() + at, input->size() - at);
            if (n <= 0) ::_exit(1);
            at += static_cast<size_t>(n);
          }
          ::_exit(0);
        }
        ::close(p[1]);
        ::dup2(p[0], 0);
      }
      if (stdin_fd >= 0) ::dup2(stdin_fd, 0);
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::execve(FERROBIN_CLI, argv.data(), envp.data());
      ::_exit(99);
    }
    if (input) {
      ::close(p[0]);
      ::close(p[1]);
    }
    return pid;
  }
  // This process's environment with `base` and then `extra` ("NAME=value") set over it.
  static std::vector<std::string> childEnvironment(const std::vector<std::string>& base,
                                                   const std::vector<std::string>& extra) {
    std::vector<std::string> result;
    for (char** e = environ; *e; ++e) result.emplace_back(*e);
    for (const auto& list : {base, extra}) {
      for (const auto& entry : list) {
        std::string name = entry.substr(0, entry.find('=') + 1);
        std::erase_if(result, [&](const std::string& r) { return r.rfind(name, 0) == 0; });
        result.push_back(entry);
      }
    }
    return result;
  }
  // Waits for a client started by spawn().
  CliRun finish(pid_t pid) {
    CliRun r;
    std::string out = work / "cli.out", err = work / "cli.err";
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = readFile(out);
    r.err = readFile(err);
    return r;
  }

  std::string makeFile(const std::string& name, size_t size) {
    std::string data(size, '\0');
    std::mt19937 rng(static_cast<unsigned>(size));
    for (auto& c : data) c = static_cast<char>(rng());
    writeFile(work / name, data);
    return work / name;
  }
  // A put of `file` under `key` in parts of 64 KiB, one at a time, stopped after `parts` parts.
  void interruptedPut(const std::string& file, const std::string& key, int parts) {
    EXPECT_NE(run({"put", file, key, "--part-size", "64K", "--parallel", "1"},
                  {"FERROBIN_CLI_EXIT_AFTER_PARTS=" + std::to_string(parts)})
                  .status,
              0);
  }
  // The journals the client keeps for the file `name` in the work directory.
  std::vector<std::string> journals(const std::string& name) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(work.path())) {
      std::string n = e.path().filename();
      if (n.rfind("." + name + ".", 0) == 0 && n.size() > 17 &&
          n.substr(n.size() - 17) == ".ferrobin-journal") {
        found.push_back(e.path());
      }
    }
    return found;
  }
  // Requests in the server's request log whose line holds all of `parts`. A request's line is
  // written once its answer went out, so it may come just after the client ended: with
  // `expected`, the count is read again for a moment until it reaches that.
  int logged(const std::vector<std::string>& parts, int expected) {
    int n = logged(parts);
    for (int i = 0; i < 200 && n < expected; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      n = logged(parts);
    }
    return n;
  }
  int logged(const std::vector<std::string>& parts) {
    std::string log = readFile(log_path);
    int n = 0;
    for (size_t pos = 0, nl; (nl = log.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      std::string line = log.substr(pos, nl - pos);
      bool all = true;
      for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
      n += all;
    }
    return n;
  }
};

TEST_F(Cli, RoundTripsByteIdentical) {
  struct Case {
    size_t size;
    int parts;  // 0: a single upload
  };
  const size_t part = 64 * 1024;
  for (const Case& c :
       {Case{0, 0}, Case{1, 0}, Case{part, 0}, Case{part + 1, 2}, Case{10 * part + 7, 11}}) {
    std::string name = "f" + std::to_string(c.size);
    std::string file = makeFile(name, c.size);
    int before = logged({"PUT", "PartNumber"});
    auto r = run({"put", file, "rt/" + name, "--part-size", std::to_string(part)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sha256Hex(readFile(dir / ("rt/" + name))), sha256Hex(readFile(file))) << c.size;
    EXPECT_EQ(logged({"PUT", "PartNumber"}, before + c.parts) - before, c.parts) << c.size;
    EXPECT_NE(r.err.find("stored rt/" + name + " (" + std::to_string(c.size) + " bytes, crc32c " +
                         crcOf(readFile(file))),
              std::string::npos)
        << r.err;
  }
  // The other checksums: every part carries the one chosen, or none.
  std::string parted = makeFile("parted", 3 * part + 5);
  for (const auto& [choice, shown] : std::vector<std::pair<std::string, std::string>>{
           {"sha256", ", sha256 " + sha256Hex(readFile(parted))}, {"none", ")"}}) {
    const int parts = logged({"PUT", "PartNumber", "| 200 |"});
    const int with_sha256 = logged({"PUT", "PartNumber", "Sha256"});
    const int with_crc32c = logged({"PUT", "PartNumber", "Crc32c"});
    auto r = run({"put", parted, "rt/" + choice, "--part-size", "64K", "--checksum", choice});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dir / ("rt/" + choice)), readFile(parted));
    EXPECT_NE(
        r.err.find("stored rt/" + choice + " (" + std::to_string(3 * part + 5) + " bytes" + shown),
        std::string::npos)
        << r.err;
    EXPECT_EQ(logged({"PUT", "PartNumber", "| 200 |"}, parts + 4), parts + 4);
    EXPECT_EQ(logged({"PUT", "PartNumber", "Sha256"}) - with_sha256, choice == "sha256" ? 4 : 0);
    EXPECT_EQ(logged({"PUT", "PartNumber", "Crc32c"}), with_crc32c) << choice;
  }
  EXPECT_EQ(run({"put", parted, "x", "--checksum", "md5"}).status, 2);
  std::string big = makeFile("big", 100 << 20);
  auto r = run({"put", big, "rt/big", "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(sha256Hex(readFile(dir / "rt/big")), sha256Hex(readFile(big)));
  EXPECT_EQ(logged({"PUT", "PartNumber"}, 2 + 11 + 8 + 7), 2 + 11 + 8 + 7);
}

TEST_F(Cli, InterruptedUploadResumesWithTheMissingParts) {
  std::string file = makeFile("resume.bin", 10 * 65536);
  auto first = run({"put", file, "resume.bin", "--part-size", "65536", "--parallel", "1"},
                   {"FERROBIN_CLI_EXIT_AFTER_PARTS=4"});
  EXPECT_NE(first.status, 0);
  EXPECT_EQ(logged({"PUT", "PartNumber"}, 4), 4);
  EXPECT_EQ(journals("resume.bin").size(), 1u);
  EXPECT_FALSE(exists(dir / "resume.bin"));

  auto second = run({"put", file, "resume.bin", "--part-size", "65536"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(logged({"PUT", "PartNumber"}, 10), 10);
  EXPECT_EQ(logged({"POST", "/upload/complete"}, 1), 1);
  EXPECT_EQ(sha256Hex(readFile(dir / "resume.bin")), sha256Hex(readFile(file)));
  EXPECT_TRUE(journals("resume.bin").empty());
}

// A put that goes on with an interrupted one keeps its part size when none is given (the default
// would be another, and so another upload).
TEST_F(Cli, AResumedPutKeepsItsPartSize) {
  std::string file = makeFile("kept.bin", 10 * 65536);
  interruptedPut(file, "kept.bin", 4);
  auto second = run({"put", file, "kept.bin"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.err.find("4 of 10 parts already stored"), std::string::npos) << second.err;
  EXPECT_EQ(logged({"PUT", "PartNumber"}, 10), 10);
  EXPECT_EQ(readFile(dir / "kept.bin"), readFile(file));
  EXPECT_TRUE(journals("kept.bin").empty());
}

// The pieces of a terminal's output between carriage returns and line feeds.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines(1);
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      lines.emplace_back();
    } else {
      lines.back() += c;
    }
  }
  return lines;
}

// The chunk directories of unfinished uploads on the server.
std::vector<std::string> uploadsIn(const std::string& upload_dir) {
  std::vector<std::string> ids;
  if (!fs::exists(upload_dir + "/.chunks")) return ids;
  for (const auto& e : fs::directory_iterator(upload_dir + "/.chunks")) {
    std::string name = e.path().filename();
    if (name.rfind("..", 0) != 0) ids.push_back(name);
  }
  return ids;
}

// The journal is a convenience: without it a put goes on from the parts the server lists, and
// sends no part twice. Every part carries its digest (the completion's shows where it refuses).
TEST_F(Cli, ResumesWithoutItsJournalSendingEachPartOnce) {
  std::string file = makeFile("nojournal.bin", 10 * 65536 + 100);
  auto first = run(
      {"put", file, "nj.bin", "--part-size", "65536", "--parallel", "2", "--checksum", "sha256"},
      {"FERROBIN_CLI_EXIT_AFTER_PARTS=5"});
  EXPECT_NE(first.status, 0);
  ASSERT_EQ(uploadsIn(dir.path()).size(), 1u);
  EXPECT_GE(logged({"PUT", "PartNumber", "| 200 |"}), 5);
  ASSERT_EQ(journals("nojournal.bin").size(), 1u);
  fs::remove(journals("nojournal.bin")[0]);

  auto second = run({"put", file, "nj.bin", "--part-size", "65536"});
  ASSERT_EQ(second.status, 0) << second.err;
  // A part cut off by the first run's end may show as a failed request: count stored ones.
  EXPECT_EQ(logged({"PUT", "PartNumber", "| 200 |"}, 11), 11);
  // The first run's parts carry their SHA-256s, the second's their CRC-32Cs; the whole file's
  // CRC-32C is composed from all of them, those of the first run's parts read from the file.
  EXPECT_EQ(logged({"PUT", "PartNumber", "Sha256", "| 200 |"}) +
                logged({"PUT", "PartNumber", "Crc32c", "| 200 |"}),
            logged({"PUT", "PartNumber", "| 200 |"}));
  EXPECT_GE(logged({"PUT", "PartNumber", "Crc32c", "| 200 |"}), 1);
  EXPECT_EQ(logged({"POST", "/upload/complete", "Crc32c", "| 200 |"}, 1), 1);
  EXPECT_NE(second.err.find("already stored"), std::string::npos) << second.err;
  EXPECT_NE(second.err.find("; checksum crc32c\n"), std::string::npos) << second.err;
  EXPECT_EQ(logged({"GET", "/upload/parts", "| 200 |"}, 1), 1);
  EXPECT_EQ(readFile(dir / "nj.bin"), readFile(file));
  EXPECT_TRUE(uploadsIn(dir.path()).empty());
}

// The journal says which parts were sent; the server says which it still holds. Parts the
// cleaner removed meanwhile are sent again, so the stored file is whole.
TEST_F(Cli, PartsTheServerLostAreSentAgain) {
  std::string file = makeFile("lost.bin", 6 * 65536);
  interruptedPut(file, "lost.bin", 3);
  ASSERT_EQ(journals("lost.bin").size(), 1u);
  for (const auto& id : uploadsIn(dir.path())) fs::remove_all(dir / (".chunks/" + id));
  auto r = run({"put", file, "lost.bin", "--part-size", "64K"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(dir / "lost.bin"), readFile(file));
  EXPECT_EQ(logged({"PUT", "PartNumber", "| 200 |"}, 3 + 6), 3 + 6);
}

// What the client leaves on the server can always be removed: by `put --abort`, by `abort` with
// the id, and by itself when the file changed under an unfinished put.
TEST_F(Cli, AbortsWhatItLeavesBehind) {
  std::string file = makeFile("ab.bin", 4 * 65536);
  const std::vector<std::string> put = {"put",   file,         "ab.bin", "--part-size",
                                        "65536", "--parallel", "1"};
  EXPECT_NE(run(put, {"FERROBIN_CLI_EXIT_AFTER_PARTS=2"}).status, 0);
  ASSERT_EQ(uploadsIn(dir.path()).size(), 1u);
  auto aborted = run({"put", file, "ab.bin", "--part-size", "65536", "--abort"});
  EXPECT_EQ(aborted.status, 0) << aborted.err;
  EXPECT_TRUE(uploadsIn(dir.path()).empty());
  EXPECT_TRUE(journals("ab.bin").empty());

  EXPECT_NE(run(put, {"FERROBIN_CLI_EXIT_AFTER_PARTS=2"}).status, 0);
  auto ids = uploadsIn(dir.path());
  ASSERT_EQ(ids.size(), 1u);
  auto by_id = run({"abort", "ab.bin", "--upload-id", ids[0]});
  EXPECT_EQ(by_id.status, 0) << by_id.err;
  EXPECT_EQ(by_id.out, "aborted upload " + ids[0] + " of ab.bin\n");
  auto again = run({"abort", "ab.bin", "--upload-id", ids[0]});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("UploadId not found (HTTP 404)"), std::string::npos) << again.err;

  EXPECT_NE(run(put, {"FERROBIN_CLI_EXIT_AFTER_PARTS=2"}).status, 0);
  std::string stale = uploadsIn(dir.path()).at(0);
  makeFile("ab.bin", 5 * 65536);  // the file changed: that upload can never be finished
  auto changed = run(put);
  ASSERT_EQ(changed.status, 0) << changed.err;
  EXPECT_NE(changed.err.find("aborted the earlier upload " + stale), std::string::npos)
      << changed.err;
  EXPECT_TRUE(uploadsIn(dir.path()).empty());
  EXPECT_EQ(readFile(dir / "ab.bin"), readFile(file));
}

// A part on the server that is not the file's (changed there, or another file's under the same
// id) makes the completion refuse the whole file's digest: nothing is stored, and the user is
// told how to clear the upload.
TEST_F(Cli, ACompletionRefusedByItsDigestSaysHowToAbort) {
  std::string file = makeFile("cm.bin", 3 * 65536);
  const std::vector<std::string> put = {"put",   file,         "cm.bin", "--part-size",
                                        "65536", "--parallel", "1"};
  EXPECT_NE(run(put, {"FERROBIN_CLI_EXIT_AFTER_PARTS=1"}).status, 0);
  std::string id = uploadsIn(dir.path()).at(0);
  writeFile(dir / (".chunks/" + id + "/part_1"), std::string(65536, 'x'));
  auto refused = run(put);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("error: checksum mismatch (HTTP 400)"), std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("ferrobin-cli abort cm.bin --upload-id " + id), std::string::npos)
      << refused.err;
  EXPECT_FALSE(exists(dir / "cm.bin"));
  EXPECT_EQ(run({"put", file, "cm.bin", "--part-size", "65536", "--abort"}).status, 0);
  EXPECT_EQ(run(put).status, 0);
  EXPECT_EQ(readFile(dir / "cm.bin"), readFile(file));
}

// Piped input is read once and stored whole: within one part as a single upload, longer as
// parts sent as they fill. What is no file and no stream is a usage error.
TEST_F(Cli, StoresStreamsWhole) {
  for (size_t size :
       {size_t{0}, size_t{6}, size_t{65536}, size_t{65536 * 2}, size_t{5 * 65536 + 9}}) {
    std::string data = readFile(makeFile("s" + std::to_string(size), size));
    std::string key = "piped/" + std::to_string(size);
    auto r = run({"put", "-", key, "--part-size", "65536"}, {}, &data);
    ASSERT_EQ(r.status, 0) << size << r.err;
    EXPECT_EQ(readFile(dir / key), data) << size;
  }
  EXPECT_EQ(logged({"PUT", "PartNumber", "Crc32c", "| 200 |"}, 2 + 6), 2 + 6);
  std::string data = "hello\n";
  EXPECT_EQ(run({"put", "/dev/stdin", "hello.txt"}, {}, &data).status, 0);
  EXPECT_EQ(readFile(dir / "hello.txt"), data);
  auto directory = run({"put", work.path(), "d"});
  EXPECT_EQ(directory.status, 2);
  EXPECT_NE(directory.err.find("is neither a regular file nor a stream"), std::string::npos);
}

// A stream cannot be sent again: when its put fails, what was stored of it is removed.
TEST_F(Cli, AFailedStreamLeavesNoParts) {
  Config c = testConfig(dir.path());
  c.Upload.MaxSize = 100000;
  server = std::make_unique<TestServer>(c, ServerSettings{}, log_fd);
  std::string data = readFile(makeFile("toolarge", 4 * 65536));
  auto r = run({"put", "-", "big", "--part-size", "65536"}, {}, &data);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Merged file exceeds maximum size (HTTP 413)"), std::string::npos) << r.err;
  EXPECT_TRUE(std::regex_search(
      r.err, std::regex("the service takes no file this large: what was sent of upload \\S+ is "
                        "removed\n")))
      << r.err;
  EXPECT_TRUE(uploadsIn(dir.path()).empty());
  EXPECT_FALSE(exists(dir / "big"));
}

// A file over the service's limit is refused at its first part, which says the whole file's
// Size: nothing more is sent, nothing stays, and no retry is advised.
TEST_F(Cli, AFileOverTheLimitIsRefusedAtItsFirstPart) {
  Config c = testConfig(dir.path());
  c.Upload.MaxSize = 100000;
  server = std::make_unique<TestServer>(c, ServerSettings{}, log_fd);
  std::string file = makeFile("huge.bin", 4 * 65536);
  auto r = run({"put", file, "huge.bin", "--part-size", "64K", "--parallel", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("File exceeds maximum size (HTTP 413)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("the service takes no file this large: what was sent of upload "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("same command"), std::string::npos) << r.err;
  EXPECT_EQ(logged({"PUT", "PartNumber"}), 1);
  EXPECT_TRUE(uploadsIn(dir.path()).empty());
  EXPECT_TRUE(journals("huge.bin").empty());
}

// The server goes away in the middle of a put for longer than the first retries wait (about
// 1 + 2 + 4 + 8 + 8 units: 20 units, a unit made 50 ms by a test seam) and comes back on the same
// port: the same put finishes, having noted each retry.
TEST_F(Cli, OutlivesAServerOutageMidUpload) {
  std::string file = makeFile("outage.bin", 300 * 65536);
  const int port = server->port();
  pid_t cli = spawn({"put", file, "outage.bin", "--part-size", "64K", "--parallel", "1"},
                    {"FERROBIN_CLI_RETRY_UNIT_MS=50"});
  for (int i = 0; i < 20000 && logged({"PUT", "PartNumber", "| 200 |"}) < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server.reset();
  ASSERT_LT(logged({"PUT", "PartNumber", "| 200 |"}), 300) << "the put ended before the outage";
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  Config c = testConfig(dir.path());
  c.Upload.MaxSize = 256 << 20;
  server = std::make_unique<TestServer>(c, ServerSettings{}, log_fd, port);
  auto r = finish(cli);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(dir / "outage.bin"), readFile(file));
  EXPECT_NE(r.err.find(": connection refused; retrying in "), std::string::npos) << r.err;
  size_t retries = 0;
  for (size_t at = 0; (at = r.err.find("; retrying in ", at)) != std::string::npos; ++at) ++retries;
  EXPECT_GE(retries, 4u) << r.err;
}

// Each attempt is signed afresh: a retry after the first signature's lifetime (1 s here, by a
// test seam) is not refused as expired.
TEST_F(Cli, EachRetryIsSignedAfresh) {
  std::string file = makeFile("late.bin", 1000);
  const int port = server->port();
  server.reset();
  pid_t cli = spawn({"put", file, "late.bin"}, {"FERROBIN_CLI_GRANT_SECONDS=1"}, nullptr,
                    "http://127.0.0.1:" + std::to_string(port));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // past the first signature
  Config c = testConfig(dir.path());
  server = std::make_unique<TestServer>(c, ServerSettings{}, log_fd, port);
  auto r = finish(cli);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(dir / "late.bin"), readFile(file));
  EXPECT_NE(r.err.find("upload: connection refused; retrying in "), std::string::npos) << r.err;
}

// A socket listening on a free loopback port (set in `port`), for a peer of the test's own
// making; -1 when none could be had.
int loopbackListener(int& port) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0) {
    ::close(listener);
    return -1;
  }
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return listener;
}

// Reads one request (head, then a body of its Content-Length) from the socket `fd`; its head, or
// "" when the connection ended first.
std::string readRequest(int fd) {
  std::string data;
  char buffer[65536];
  size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return "";
    data.append(buffer, static_cast<size_t>(n));
  }
  std::smatch length;
  std::string head = data.substr(0, head_end + 4);
  size_t body = std::regex_search(head, length, std::regex("Content-Length: (\\d+)"))
                    ? std::stoul(length[1])
                    : 0;
  size_t have = data.size() - head.size(), want = body;
  while (have < want) {
    ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, want - have));
    if (n <= 0) return "";
    have += static_cast<size_t>(n);
  }
  return head;
}

// A kept-alive connection that the other side resets instead of answering a part: libcurl sends
// the part again on a fresh connection, going back to the part's start, with no retry of ours.
TEST_F(Cli, APartCutOnAReusedConnectionIsSentAgainAtOnce) {
  int port = 0;
  const int listener = loopbackListener(port);
  ASSERT_GE(listener, 0);
  // Answers the parts listing (none), each part and the completion; the second part's first
  // request, on the connection the first part used, gets a reset instead of an answer.
  std::thread service([listener] {
    auto answer = [](int fd, const std::string& body) {
      std::string text =
          "HTTP/1.1 " +
          std::string(body.find("404") != std::string::npos ? "404 Not Found" : "200 OK") +
          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\n\r\n" + body;
      (void)!::write(fd, text.data(), text.size());
    };
    bool cut = false, completed = false;
    while (!completed) {
      int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) return;
      while (true) {
        const bool cut_now = !cut;
        std::string head = readRequest(c);
        if (head.empty()) break;
        if (head.rfind("GET", 0) == 0) {
          answer(c, R"({"code":404,"message":"UploadId not found"})");
        } else if (head.rfind("POST", 0) == 0) {
          answer(c, R"({"code":200,"data":{"key":"k","size":131072}})");
          completed = true;
        } else if (head.find("%22PartNumber%22%3A2") != std::string::npos && cut_now) {
          cut = true;
          linger hard{1, 0};
          ::setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
          break;  // closed with a reset, no answer
        } else {
          answer(c, R"({"code":200,"data":{"key":"k","part":1}})");
        }
      }
      ::close(c);
    }
  });
  std::string file = makeFile("cut.bin", 2 * 65536);
  auto r = finish(spawn({"put", file, "k", "--part-size", "64K", "--parallel", "1"}, {}, nullptr,
                        "http://127.0.0.1:" + std::to_string(port)));
  ::shutdown(listener, SHUT_RDWR);
  service.join();
  ::close(listener);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("retrying"), std::string::npos) << r.err;
}

// A peer that takes the connection and then moves no byte: after --stall-timeout the request is
// given up and tried again, until --retry-for is over.
TEST_F(Cli, StalledRequestsAreTriedAgainAndThenGivenUp) {
  int port = 0;
  const int listener = loopbackListener(port);
  ASSERT_GE(listener, 0);
  std::string silent = "http://127.0.0.1:" + std::to_string(port);
  std::string file = makeFile("stall.bin", 1000);
  auto start = std::chrono::steady_clock::now();
  auto r = finish(spawn({"put", file, "stall.bin", "--stall-timeout", "1", "--retry-for", "3"}, {},
                        nullptr, silent));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(listener);
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find("upload: stalled for 1 s; retrying in 1 s"), std::string::npos) << r.err;
  EXPECT_GE(seconds, 2.0);
  EXPECT_LT(seconds, 10.0);
}

// Ctrl-C says how to go on and ends with 130; the next run says what it resumes.
TEST_F(Cli, InterruptedAndResumedSayWhatTheyDo) {
  std::string file = makeFile("int.bin", 300 * 65536);
  pid_t cli = spawn({"put", file, "int.bin", "--part-size", "64K", "--parallel", "1"});
  for (int i = 0; i < 20000 && logged({"PUT", "PartNumber", "| 200 |"}) < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(cli, SIGINT);
  auto interrupted = finish(cli);
  EXPECT_EQ(interrupted.status, 130) << interrupted.err;
  EXPECT_TRUE(std::regex_match(
      interrupted.err,
      std::regex("interrupted: upload \\S+ stays on the service: run the same command again to "
                 "resume\n")))
      << interrupted.err;
  int stored = logged({"PUT", "PartNumber", "| 200 |"});
  ASSERT_LT(stored, 300);

  auto resumed = run({"put", file, "int.bin", "--part-size", "64K"});
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_NE(resumed.err.find("resuming upload "), std::string::npos) << resumed.err;
  EXPECT_NE(resumed.err.find(" of 300 parts already stored ("), std::string::npos) << resumed.err;
  EXPECT_EQ(readFile(dir / "int.bin"), readFile(file));
}

// Ctrl-C on a piped put removes what was sent (a stream cannot be sent again) and names the
// upload; the stream's parts in flight are stopped first, so that none lands after the removal.
TEST_F(Cli, InterruptedStreamLeavesNoParts) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  pid_t cli = spawn({"put", "-", "piped.bin", "--part-size", "64K"}, {}, nullptr, "", p[0]);
  ::close(p[0]);
  std::string chunk = readFile(makeFile("piece", 65536));
  for (int i = 0; i < 6; ++i) ASSERT_EQ(::write(p[1], chunk.data(), chunk.size()), 65536);
  for (int i = 0; i < 2000 && logged({"PUT", "PartNumber", "| 200 |"}) < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(logged({"PUT", "PartNumber", "| 200 |"}), 4);
  ::kill(cli, SIGINT);
  auto r = finish(cli);
  ::close(p[1]);
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_TRUE(std::regex_search(
      r.err, std::regex("interrupted: what was sent of upload \\S+ is removed\n")))
      << r.err;
  EXPECT_TRUE(uploadsIn(dir.path()).empty());
  EXPECT_FALSE(exists(dir / "piped.bin"));
}

// On a 60-column terminal no line of the progress bar reaches the last column, so none wraps.
TEST_F(Cli, TheProgressBarFitsANarrowTerminal) {
  std::string file = makeFile("bar.bin", 100 * 65536);
  int master = -1, replica = -1;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 60;
  ASSERT_EQ(::openpty(&master, &replica, nullptr, nullptr, &size), 0);
  const std::vector<std::string> environment =
      childEnvironment({"FERROBIN_URL=" + url(), "FERROBIN_API_KEY=test-key"}, {});
  std::vector<char*> envp;
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const char* argv[] = {FERROBIN_CLI,  "put", file.c_str(), "bar.bin",
                        "--part-size", "64K", nullptr};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::dup2(replica, 2);
    ::execve(FERROBIN_CLI, const_cast<char**>(argv), envp.data());
    ::_exit(99);
  }
  ::close(replica);
  std::string screen;
  char buffer[4096];
  for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) screen.append(buffer, n);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;
  std::string plain = std::regex_replace(screen, std::regex("\x1b\\[K"), "");
  int bars = 0;
  for (const auto& line : splitLines(plain)) {
    if (line.rfind("stored ", 0) == 0) continue;  // the closing line, written once, may wrap
    EXPECT_LT(line.size(), 60u) << line;
    if (line.rfind("[", 0) != 0) continue;
    ++bars;
    // The speed and the ETA stay whole; what does not fit goes first.
    EXPECT_TRUE(std::regex_search(
        line,
        std::regex(R"(\d+%( [0-9.]+ \S+ / [0-9.]+ \S+)?  [0-9.]+ [KMGT]?i?B/s  ETA (\d+s|\?))")))
        << line;
  }
  EXPECT_GT(bars, 0) << screen;
  EXPECT_NE(plain.find("stored bar.bin (6553600 bytes, crc32c "), std::string::npos) << plain;
}

// One file put under two keys keeps a journal for each: when the file changes, both unfinished
// uploads are found and aborted, none is left behind.
TEST_F(Cli, AJournalPerFileAndKey) {
  std::string file = makeFile("two.bin", 4 * 65536);
  for (const std::string key : {"one/two.bin", "other/two.bin"}) {
    EXPECT_NE(run({"put", file, key, "--part-size", "64K", "--parallel", "1"},
                  {"FERROBIN_CLI_EXIT_AFTER_PARTS=2"})
                  .status,
              0);
  }
  EXPECT_EQ(journals("two.bin").size(), 2u);
  EXPECT_EQ(uploadsIn(dir.path()).size(), 2u);
  makeFile("two.bin", 5 * 65536);
  for (const std::string key : {"one/two.bin", "other/two.bin"}) {
    auto r = run({"put", file, key, "--part-size", "64K"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("aborted the earlier upload"), std::string::npos) << r.err;
    EXPECT_EQ(readFile(dir / key), readFile(file));
  }
  EXPECT_TRUE(uploadsIn(dir.path()).empty());
  EXPECT_TRUE(journals("two.bin").empty());
}

// What a new user runs into: each refusal says what to do, in a line or two.
TEST_F(Cli, MessagesThatHelp) {
  std::string file = makeFile("m.bin", 100);
  auto wrong = run({"put", file, "m.bin"}, {"FERROBIN_API_KEY=wrong"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find("invalid signature (HTTP 403)\ncheck that FERROBIN_API_KEY matches "
                           "the server's apikey"),
            std::string::npos)
      << wrong.err;
  auto none = run({"put", file, "m.bin"}, {"FERROBIN_API_KEY="});
  EXPECT_NE(none.err.find("no API key is set: set FERROBIN_API_KEY or use --api-key-file"),
            std::string::npos)
      << none.err;
  EXPECT_EQ(run({"sign", "--key", "k"}, {"FERROBIN_API_KEY="}).status, 2);
  auto keyless = run({"sign", "--url-for", "put"});
  EXPECT_EQ(keyless.status, 2);
  EXPECT_EQ(keyless.err, "error: sign needs --key for the upload action\n");
  auto bodiless = run({"sign", "--url-for", "delete"});
  EXPECT_EQ(bodiless.status, 2);
  EXPECT_EQ(bodiless.err,
            "error: a deletion's signature needs --body FILE, the exact body it will send\n");
  auto on_line = run({"put", file, "m.bin", "--api-key", "s3cret"});
  EXPECT_EQ(on_line.status, 2);
  EXPECT_NE(on_line.err.find("set FERROBIN_API_KEY or use --api-key-file"), std::string::npos);
  EXPECT_EQ((on_line.out + on_line.err).find("s3cret"), std::string::npos);
  // --api-key-file takes a file of the key alone, or the service's configuration file.
  writeFile(work / "key.txt", "test-key\n");
  writeFile(work / "service.yaml", "# the service's\nserver:\n  port: 1\napikey: \"test-key\"\n");
  for (const std::string key_file : {"key.txt", "service.yaml"}) {
    EXPECT_EQ(run({"put", file, "k-" + key_file, "--api-key-file", work / key_file},
                  {"FERROBIN_API_KEY="})
                  .status,
              0)
        << key_file;
  }
  // A proxy's HTML error page is told as one plain line.
  int port = 0;
  const int listener = loopbackListener(port);
  ASSERT_GE(listener, 0);
  std::thread proxy([listener] {
    int c = ::accept(listener, nullptr, nullptr);
    const std::string page =
        "<html>\r\n<head><title>413 Request Entity Too Large</title></head>\r\n<body>\r\n"
        "<center><h1>413 Request Entity Too Large</h1></center>\r\n</body>\r\n</html>\r\n";
    const std::string answer =
        "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/html"
        "\r\nConnection: close\r\nContent-Length: " +
        std::to_string(page.size()) + "\r\n\r\n" + page;
    (void)!::write(c, answer.data(), answer.size());
    ::shutdown(c, SHUT_WR);
    char drain[4096];
    while (::read(c, drain, sizeof drain) > 0) {
    }
    ::close(c);
  });
  auto html = finish(
      spawn({"put", file, "m.bin"}, {}, nullptr, "http://127.0.0.1:" + std::to_string(port)));
  proxy.join();
  ::close(listener);
  EXPECT_EQ(html.status, 1);
  EXPECT_EQ(html.err, "error: 413 Request Entity Too Large (HTTP 413)\n");
  auto bad_size = run({"put", file, "m.bin", "--part-size", "64X"});
  EXPECT_EQ(bad_size.status, 2);
  EXPECT_EQ(bad_size.err.rfind("--part-size: ", 0), 0u) << bad_size.err;
  for (const char* zero : {"0", "0K"}) {
    auto r = run({"put", file, "m.bin", "--part-size", zero});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("--part-size: must be above zero\n", 0), 0u) << r.err;
  }
  auto named = run({"put", file, "--quiet"});
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(readFile(dir / "m.bin"), readFile(file));
  auto version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("ferrobin-cli ", 0), 0u) << version.out;
  std::string server_version = work / "version.out";
  EXPECT_EQ(std::system((std::string(FERROBIN_BINARY) + " --version > " + server_version).c_str()),
            0);
  EXPECT_EQ(readFile(server_version).rfind("ferrobin ", 0), 0u);
}

// --json: one object per result on standard output, for scripts.
TEST_F(Cli, JsonResultsForScripts) {
  std::string file = makeFile("j.bin", 3 * 65536 + 1);
  auto put = run({"put", file, "j.bin", "--part-size", "64K", "--json"});
  ASSERT_EQ(put.status, 0) << put.err;
  EXPECT_EQ(put.err, "");
  EXPECT_EQ(put.out.rfind(R"({"crc32c":")" + crcOf(readFile(file)) +
                              R"(","key":"j.bin","ok":true,"parts":4,"size":196609,"uploadId":")",
                          0),
            0u)
      << put.out;
  auto refused = run({"put", file, "../j.bin", "--json"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(
      refused.out,
      "{\"error\":\"key escapes upload directory (HTTP 400)\",\"exit\":1,\"key\":\"../j.bin\","
      "\"ok\":false}\n");
  auto removed = run({"rm", "j.bin", "missing", "--json"});
  EXPECT_EQ(removed.status, 1);
  EXPECT_EQ(removed.out,
            "{\"deleted\":true,\"key\":\"j.bin\"}\n"
            "{\"deleted\":false,\"key\":\"missing\",\"reason\":\"not found\"}\n");
  auto aborted = run({"abort", "k", "--upload-id", "none", "--json"});
  EXPECT_EQ(aborted.status, 1);
  EXPECT_EQ(aborted.out,
            "{\"aborted\":false,\"error\":\"UploadId not found (HTTP 404)\",\"key\":\"k\","
            "\"uploadId\":\"none\"}\n");
  EXPECT_EQ(run({"health", "--json"}).out.rfind("{\"status\":\"ok\"", 0), 0u);
  auto down = run({"health", "--json", "--url", "http://127.0.0.1:1"});
  EXPECT_EQ(down.status, 3);
  EXPECT_EQ(down.out.rfind("{\"error\":\"cannot reach http://127.0.0.1:1: ", 0), 0u) << down.out;
}

TEST_F(Cli, RefusalsAreNotRetriedAndTheKeyIsNeverShown) {
  std::string file = makeFile("x.bin", 3 * 65536);
  auto single = run({"put", file, "x.bin"}, {"FERROBIN_API_KEY=wrong-secret"});
  EXPECT_EQ(single.status, 1);
  EXPECT_NE(single.err.find("error: invalid signature (HTTP 403)"), std::string::npos)
      << single.err;
  auto parted = run({"put", file, "x.bin", "--part-size", "65536", "--parallel", "1"},
                    {"FERROBIN_API_KEY=wrong-secret"});
  EXPECT_EQ(parted.status, 1);
  EXPECT_EQ(logged({"| 403 |"}, 2), 2);  // one request each, no retries
  for (const auto& r : {single, parted}) {
    EXPECT_EQ((r.out + r.err).find("wrong-secret"), std::string::npos);
  }
}

TEST_F(Cli, RemovePrintsEachKeyAndFailsUnlessAllGo) {
  writeFile(dir / "a.txt", "a");
  writeFile(dir / "b.txt", "b");
  auto mixed = run({"rm", "a.txt", "missing.txt"});
  EXPECT_EQ(mixed.status, 1);
  EXPECT_EQ(mixed.out, "deleted: a.txt\nfailed: missing.txt: not found\n");
  auto all = run({"rm", "b.txt"});
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(all.out, "deleted: b.txt\n");
}

TEST_F(Cli, SignedQueryWorksWithPlainCurl) {
  if (std::system("command -v curl > /dev/null 2>&1") != 0) GTEST_SKIP() << "no curl here";
  auto signed_url = run({"sign", "--key", "dir/a+b c.txt", "--url-for", "put"});
  ASSERT_EQ(signed_url.status, 0);
  std::string target = signed_url.out.substr(0, signed_url.out.size() - 1);
  EXPECT_EQ(target.rfind(url() + "/upload?signature=", 0), 0u) << target;
  std::string file = makeFile("c.bin", 1000);
  std::string cmd = "curl -sf -o /dev/null -T '" + file + "' '" + target + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(readFile(dir / "dir/a+b c.txt"), readFile(file));
  auto query = run({"sign", "--key", "k", "--upload-id", "u", "--part", "2"});
  EXPECT_EQ(query.out.rfind("signature=", 0), 0u);
  // Members in the JSON writer's order: Action, Expires, then the request's own.
  EXPECT_NE(query.out.find("&options=%7B%22Action%22%3A%22upload%22%2C%22Expires%22%3A"),
            std::string::npos)
      << query.out;
  EXPECT_NE(query.out.find("%2C%22Key%22%3A%22k%22%2C%22PartNumber%22%3A2%2C%22UploadId%22%3A%22u"
                           "%22%7D"),
            std::string::npos)
      << query.out;
}

// Against a server that requires strict signatures: the client grants each request one action
// for a short time, and binds a deletion to its body.
TEST_F(Cli, WorksAgainstStrictSigning) {
  Config c = testConfig(dir.path());
  c.Upload.MaxSize = 256 << 20;
  c.Signing.Strict = true;
  c.Signing.MaxLifetime = 3600;
  server = std::make_unique<TestServer>(c, ServerSettings{}, log_fd);
  std::string small = makeFile("s.bin", 1000), big = makeFile("b.bin", 3 << 20);
  EXPECT_EQ(run({"put", small, "strict/s.bin", "--quiet"}).status, 0);
  EXPECT_EQ(run({"put", big, "strict/b.bin", "--part-size", "1048576", "--quiet"}).status, 0);
  EXPECT_EQ(readFile(dir / "strict/b.bin"), readFile(big));
  auto removed = run({"rm", "strict/s.bin"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_FALSE(exists(dir / "strict/s.bin"));
  // sign + a plain request: what a curl user does.
  std::string body = R"({"keys":["strict/b.bin"]})";
  writeFile(work / "body.json", body);
  auto signed_query =
      run({"sign", "--action", "delete", "--body", work / "body.json", "--expires", "10m"});
  ASSERT_EQ(signed_query.status, 0) << signed_query.err;
  std::string query = signed_query.out.substr(0, signed_query.out.size() - 1);
  auto r = request(server->port(), "POST", "/upload/delete?" + query, body);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(exists(dir / "strict/b.bin"));
  EXPECT_EQ(run({"sign", "--expires", "soon"}).status, 2);
}

TEST_F(Cli, HealthAndExitStatuses) {
  auto up = run({"health"});
  EXPECT_EQ(up.status, 0);
  EXPECT_EQ(up.out.rfind("{\"status\":\"ok\"", 0), 0u);
  auto down = run({"health", "--url", "http://127.0.0.1:1"});
  EXPECT_EQ(down.status, 3);
  EXPECT_NE(down.err.find("cannot reach http://127.0.0.1:1"), std::string::npos) << down.err;
  EXPECT_EQ(run({}).status, 2);
  EXPECT_EQ(run({"put", "/nonexistent/file", "k"}).status, 2);
}

}  // namespace
}  // namespace ferrobin
