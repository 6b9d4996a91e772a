// Parted uploads joined in the background as their parts arrive, end to end: whatever the order
// the parts come in, and whatever happens to the upload meanwhile, a merge holds exactly the
// parts' concatenation and no assembly file outlives its upload.
#include "store/assembly.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <numeric>
#include <set>
#include <thread>

#include "base/sha256.h"
#include "maintenance/chunk_cleaner.h"
#include "store/chunk_area.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace ferrobin {
namespace {

using namespace ferrobin::testing;
namespace fs = std::filesystem;

class AssembledUpload : public ::testing::Test {
 protected:
  TempDir dir;
  std::unique_ptr<TestServer> server;

  void SetUp() override {
    Config config = testConfig(dir.path());
    config.Upload.MaxSize = 64 << 20;
    server = std::make_unique<TestServer>(config);
  }
  void TearDown() override {
    server.reset();
    waitForAssemblies();
  }
  static std::string body(int n, size_t size = 100'000, char fill = 0) {
    std::string b = "[" + std::to_string(n) + "]";
    b.resize(size, fill ? fill : static_cast<char>('a' + n % 26));
    return b;
  }
  // A part, with its digest in the options when `digest`.
  HttpResponse part(const std::string& id, int n, const std::string& content, bool digest = false) {
    std::string extra = digest ? R"(,"Sha256":")" + sha256Hex(content) + "\"" : "";
    return request(server->port(), "PUT",
                   "/upload?" + signedQuery("test-key", R"({"Key":"k","UploadId":")" + id +
                                                            R"(","PartNumber":)" +
                                                            std::to_string(n) + extra + "}"),
                   content);
  }
  HttpResponse complete(const std::string& id, const std::string& key,
                        const std::string& extra = "") {
    return request(
        server->port(), "POST",
        "/upload/complete?" + signedQuery("test-key", R"({"Key":")" + key + R"(","UploadId":")" +
                                                          id + "\"" + extra + "}"));
  }
  // Every assembly file below the upload directory, once retired directories are gone.
  std::vector<std::string> assemblyFiles() {
    waitForAssemblies();
    std::vector<std::string> found;
    for (int i = 0; i < 300; ++i) {
      found.clear();
      // A retired directory may go away under the scan: then it is not settled yet.
      std::error_code ec;
      for (fs::recursive_directory_iterator it(dir.path(), ec), end; !ec && it != end;
           it.increment(ec)) {
        if (isAssemblyFileName(it->path().filename().string())) found.push_back(it->path());
      }
      if (found.empty() && !ec) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return found;
  }
};

struct Order {
  const char* name;
  std::vector<int> sends;  // part numbers in the order sent; a number again: other content
  bool settle = false;     // let the assembly catch up after each part
  bool digests = false;    // parts and completion carry their SHA-256
};

void PrintTo(const Order& o, std::ostream* os) { *os << o.name; }

class PartOrders : public AssembledUpload, public ::testing::WithParamInterface<Order> {};

TEST_P(PartOrders, MergeHoldsTheLastContentOfEachPartInNumberOrder) {
  const Order& order = GetParam();
  std::map<int, std::string> last;
  for (size_t i = 0; i < order.sends.size(); ++i) {
    int n = order.sends[i];
    std::string content = body(n, 100'000 + n, last.count(n) ? static_cast<char>('A' + i) : 0);
    ASSERT_EQ(part("u", n, content, order.digests).status, 200);
    last[n] = content;
    if (order.settle) waitForAssemblies();
  }
  std::string whole, joined;  // joined: parts 1, 2, ... up to the first missing number
  int expected = 1;
  for (const auto& [n, content] : last) {
    whole += content;
    if (n == expected) {
      joined += content;
      ++expected;
    }
  }
  if (order.settle) {  // the background work caught up before the completion
    EXPECT_EQ(readFile(dir / ".chunks/u/" + assemblyFileName()), joined);
  }
  const std::string sha = sha256Hex(whole);
  auto r = complete("u", "out.bin", order.digests ? R"(,"Sha256":")" + sha + "\"" : "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"code":200,"data":{"key":"out.bin",)" +
                        (order.digests ? R"("sha256":")" + sha + "\"," : "") + R"("size":)" +
                        std::to_string(whole.size()) + "}}");
  EXPECT_EQ(readFile(dir / "out.bin"), whole);
  EXPECT_EQ(assemblyFiles(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    , PartOrders,
    ::testing::Values(Order{"InOrder", {1, 2, 3, 4, 5, 6}, true},
                      Order{"InOrderAtFullSpeed", {1, 2, 3, 4, 5, 6}},
                      Order{"Reverse", {6, 5, 4, 3, 2, 1}, true},
                      Order{"Interleaved", {2, 1, 4, 3, 6, 5}, true},
                      Order{"SentAgainAfterBeingJoined", {1, 2, 3, 4, 2, 5, 1, 6}, true},
                      Order{"WithAGap", {1, 2, 4, 5}, true},
                      Order{"InOrderWithDigests", {1, 2, 3, 4, 5, 6}, true, true},
                      Order{"AtFullSpeedWithDigests", {1, 2, 3, 4, 5, 6}, false, true},
                      Order{"SentAgainWithDigests", {1, 2, 3, 4, 2, 5, 1, 6}, true, true},
                      Order{"GapWithDigests", {1, 2, 4, 5}, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// How many of this process's descriptors are open on assembly files.
int openAssemblies() {
  int open = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(fd.path(), ec);
    if (!ec && isAssemblyFileName(target.filename().string())) ++open;
  }
  return open;
}

size_t firstDifference(const std::string& a, const std::string& b) {
  return static_cast<size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first -
                             a.begin());
}

// Parts that say how large the whole file is are written into their places as they are stored.
// Whatever the order, the lengths or the size said, the merge holds exactly the parts'
// concatenation; where every part has one length but the last and the size is right, the
// assembly holds the whole file before the completion, so that nothing is left to copy.
struct Placing {
  const char* name;
  std::vector<int> sends;      // part numbers in the order sent; a number again: other content
  std::set<size_t> unsized{};  // the sends (by place in `sends`) that do not say the size
  size_t part2_length = 0;     // part 2's length when not the common one
  int64_t size_error = 0;      // the size said less the real one
  bool at_once = false;        // every send at the same time (sent again: a second round)
  // Part 1 is sent last: before it, the assembly holds the parts after it in their places (a
  // joining in order would hold nothing), and then the whole file, before the completion.
  bool placed = false;
  size_t common = 0;  // the parts' length when not 1 MiB
  // A part whose place cannot be told when it comes: every other part is in its place once all
  // were sent.
  int misplaced = 0;
};

void PrintTo(const Placing& p, std::ostream* os) { *os << p.name; }

class PlacedParts : public AssembledUpload, public ::testing::WithParamInterface<Placing> {};

TEST_P(PlacedParts, MergeHoldsThePartsInNumberOrder) {
  const Placing& how = GetParam();
  const size_t kLength = how.common ? how.common : 1 << 20, kLast = 300'000;
  constexpr int kParts = 6;
  auto length = [&](int n) {
    return n == kParts ? kLast : n == 2 && how.part2_length ? how.part2_length : kLength;
  };
  std::map<int, std::string> last;
  std::vector<std::pair<int, std::string>> sends;
  for (size_t i = 0; i < how.sends.size(); ++i) {
    int n = how.sends[i];
    bool again = std::any_of(sends.begin(), sends.end(), [n](auto& s) { return s.first == n; });
    sends.emplace_back(n, body(n, length(n), again ? static_cast<char>('A' + i) : 0));
    last[n] = sends.back().second;
  }
  std::string whole;
  for (const auto& [n, content] : last) whole += content;
  const int64_t said = static_cast<int64_t>(whole.size()) + how.size_error;
  auto send = [&](size_t i) {
    const auto& [n, content] = sends[i];
    std::string size = how.unsized.count(i) ? "" : ",\"Size\":" + std::to_string(said);
    return request(
               server->port(), "PUT",
               "/upload?" + signedQuery("test-key", R"({"Key":"k","UploadId":"u","PartNumber":)" +
                                                        std::to_string(n) + size + "}"),
               content)
        .status;
  };
  std::vector<size_t> order(sends.size()), first_part;
  std::iota(order.begin(), order.end(), 0);
  if (how.placed) {
    std::erase_if(order, [&](size_t i) {
      if (sends[i].first != 1) return false;
      first_part.push_back(i);
      return true;
    });
  }
  if (how.at_once) {
    // A number sent again goes in a second round, so that the last content sent is known.
    for (auto from = order.begin(); from != order.end();) {
      std::set<int> round;
      std::vector<std::future<int>> statuses;
      for (; from != order.end() && round.insert(sends[*from].first).second; ++from) {
        statuses.push_back(std::async(std::launch::async, send, *from));
      }
      for (auto& status : statuses) ASSERT_EQ(status.get(), 200);
    }
  } else {
    for (size_t i : order) ASSERT_EQ(send(i), 200);
  }
  // Once the parts are stored (and any joining in order done), nothing holds the assembly open:
  // another instance may complete the upload and remove it.
  waitForAssemblies();
  EXPECT_EQ(openAssemblies(), 0);
  if (how.placed) {
    const std::string assembly = dir / ".chunks/u/" + assemblyFileName();
    const std::string after_first = whole.substr(last[1].size());
    std::string assembled = readFile(assembly);
    EXPECT_TRUE(assembled.size() == whole.size() &&
                assembled.compare(last[1].size(), std::string::npos, after_first) == 0);
    for (size_t i : first_part) ASSERT_EQ(send(i), 200);
    assembled = readFile(assembly);
    EXPECT_EQ(assembled.size(), whole.size());
    EXPECT_TRUE(assembled == whole) << "differs from byte " << firstDifference(assembled, whole);
  } else {
    waitForAssemblies();
  }
  if (how.misplaced) {
    const std::string assembled = readFile(dir / ".chunks/u/" + assemblyFileName());
    size_t offset = 0;
    for (const auto& [n, content] : last) {
      if (n != how.misplaced) {
        EXPECT_TRUE(assembled.compare(offset, content.size(), content) == 0) << "part " << n;
      }
      offset += content.size();
    }
  }
  auto r = complete("u", "out.bin");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string merged = readFile(dir / "out.bin");
  EXPECT_EQ(merged.size(), whole.size());
  EXPECT_TRUE(merged == whole) << "differs from byte " << firstDifference(merged, whole);
  EXPECT_EQ(assemblyFiles(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    , PlacedParts,
    ::testing::Values(
        Placing{"InOrder", {1, 2, 3, 4, 5, 6}, {}, 0, 0, false, true},
        Placing{"Reverse", {6, 5, 4, 3, 2, 1}, {}, 0, 0, false, false},
        Placing{"ReverseFromThePartBeforeTheLast", {5, 4, 3, 2, 1, 6}, {}, 0, 0, false, true},
        Placing{"AtOnce", {1, 2, 3, 4, 5, 6}, {}, 0, 0, true, true},
        Placing{"SentAgainAtOnce", {1, 2, 3, 4, 5, 6, 3, 6, 1}, {}, 0, 0, true, true},
        Placing{"SentAgainOutOfOrder", {2, 1, 4, 3, 2, 6, 5, 4}, {}, 0, 0, false, true},
        Placing{"SentAgainWithoutTheSize", {1, 2, 3, 4, 5, 6, 3}, {6}, 0, 0, false, false},
        Placing{"FirstPartsWithoutTheSize", {1, 2, 3, 4, 5, 6}, {0, 1}, 0, 0, false, false},
        Placing{"ALongerPart", {1, 2, 3, 4, 5, 6}, {}, (1 << 20) + 4096, 0, false, false},
        Placing{"AShorterPart", {3, 4, 2, 1, 6, 5}, {}, (1 << 20) - 4096, 0, false, false},
        Placing{"SizeSaidTooLarge", {1, 2, 3, 4, 5, 6}, {}, 0, 5, false, false},
        Placing{"SizeSaidTooSmall", {6, 1, 2, 3, 4, 5}, {}, 0, -5, false, false},
        // Parts of 1,000,000 bytes: part 2, first, passes for the last part; part 1 then tells.
        Placing{
            "UnroundPartsPart2First", {2, 1, 3, 4, 5, 6}, {}, 0, 0, false, false, 1'000'000, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// A refused merge (wrong checksum, a key naming a directory) keeps every part; completed again, the
// upload merges whole. The parts come with digests, so the first refusal is the assembly's digest.
TEST_F(AssembledUpload, ARefusedMergeCanBeCompletedAgain) {
  std::string whole;
  for (int n = 1; n <= 4; ++n) {
    ASSERT_EQ(part("u", n, body(n), true).status, 200);
    whole += body(n);
  }
  waitForAssemblies();
  auto wrong = complete("u", "out.bin", R"(,"Sha256":")" + std::string(64, '0') + "\"");
  EXPECT_EQ(wrong.body, R"({"code":400,"message":"checksum mismatch"})");
  EXPECT_FALSE(exists(dir / "out.bin"));
  fs::create_directories(dir / "taken");
  EXPECT_EQ(complete("u", "taken").body,
            R"({"code":409,"message":"open )" + dir / "taken" + R"(: is a directory"})");
  ASSERT_EQ(part("u", 5, body(5)).status, 200);
  whole += body(5);
  auto r = complete("u", "new/dir/out.bin", R"(,"Sha256":")" + sha256Hex(whole) + "\"");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(readFile(dir / "new/dir/out.bin"), whole);
  EXPECT_EQ(assemblyFiles(), std::vector<std::string>{});
}

// A file built from parts gets the mode a single upload gets under the same umask, whether the
// merge took the assembly over or joined the parts itself.
TEST_F(AssembledUpload, MergedFilesHaveTheModeOfASingleUpload) {
  auto mode = [](const std::string& path) {
    return fs::status(path).permissions() & fs::perms::mask;
  };
  ASSERT_EQ(request(server->port(), "PUT",
                    "/upload?" + signedQuery("test-key", R"({"Key":"single.bin"})"), "x")
                .status,
            200);
  for (bool settle : {true, false}) {
    std::string id = settle ? "assembled" : "joined";
    for (int n = settle ? 1 : 2; n >= 1 && n <= 2; n += settle ? 1 : -1) {
      ASSERT_EQ(part(id, n, body(n)).status, 200);
    }
    if (settle) waitForAssemblies();
    ASSERT_EQ(complete(id, id + ".bin").status, 200);
    EXPECT_EQ(mode(dir / (id + ".bin")), mode(dir / "single.bin")) << id;
  }
}

// An abort or the cleaner while parts are being joined removes the upload with its assembly;
// an upload under the same id afterwards starts from nothing.
TEST_F(AssembledUpload, AbortAndCleanerDuringTheAssembly) {
  for (const char* how : {"abort", "cleaner"}) {
    SCOPED_TRACE(how);
    for (int n = 1; n <= 8; ++n) ASSERT_EQ(part("u", n, body(n, 2 << 20)).status, 200);
    if (std::string(how) == "abort") {
      auto r =
          request(server->port(), "POST",
                  "/upload/abort?" +
                      signedQuery("test-key", R"({"Key":"k","UploadId":"u","Action":"abort"})"));
      ASSERT_EQ(r.status, 200) << r.body;
    } else {
      auto later = [] { return std::chrono::system_clock::now() + std::chrono::hours(2); };
      ASSERT_EQ(cleanStaleChunksOnce(dir.path(), 60, later), 1);
    }
    EXPECT_EQ(assemblyFiles(), std::vector<std::string>{});
    EXPECT_FALSE(exists(dir / ".chunks/u"));
    ASSERT_EQ(part("u", 1, "fresh start").status, 200);
    ASSERT_EQ(complete("u", "out.bin").status, 200);
    EXPECT_EQ(readFile(dir / "out.bin"), "fresh start");
  }
}

// Completions racing the background work: each takes over wherever it is.
TEST_F(AssembledUpload, CompletionWhileTheAssemblyCatchesUp) {
  for (int round = 0; round < 3; ++round) {
    std::string id = "r" + std::to_string(round), whole;
    for (int n = 1; n <= 12; ++n) {
      ASSERT_EQ(part(id, n, body(n, 1 << 20)).status, 200);
      whole += body(n, 1 << 20);
    }
    auto r = complete(id, "out.bin");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(readFile(dir / "out.bin"), whole);
  }
  EXPECT_EQ(assemblyFiles(), std::vector<std::string>{});
}

}  // namespace
}  // namespace ferrobin
