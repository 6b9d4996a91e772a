// The upload service end to end through the real server on a loopback port.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "store/chunk_area.h"
#include "store/pending_file.h"
#include "support/http_client.h"
#include "support/loop_xfs.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace ferrobin {
namespace {

using namespace ferrobin::testing;
namespace fs = std::filesystem;

class UploadService : public ::testing::Test {
 protected:
  TempDir dir;
  std::unique_ptr<TestServer> server;
  Config config = testConfig(dir.path());

  void start() { server = std::make_unique<TestServer>(config); }
  // Every store takes a name from the start (as where the file system has no unnamed files), so
  // that whatever a failed or refused store would leave behind shows.
  void SetUp() override {
    config.Upload.MaxSize = 10;
    PendingFile::allowUnnamedFiles(false);
  }
  void TearDown() override { PendingFile::allowUnnamedFiles(true); }

  HttpResponse put(const std::string& options, const std::string& body = "") {
    return request(server->port(), "PUT", "/upload?" + signedQuery("test-key", options), body);
  }
  HttpResponse complete(const std::string& options) {
    return request(server->port(), "POST", "/upload/complete?" + signedQuery("test-key", options));
  }
  HttpResponse remove(const std::string& body) {
    return request(server->port(), "POST", "/upload/delete?" + signedQuery("test-key", "{}"), body);
  }
  std::string part(const std::string& id, int64_t n, const std::string& body) {
    return put(R"({"Key":"k","UploadId":")" + id + R"(","PartNumber":)" + std::to_string(n) + "}",
               body)
        .body;
  }
  // The chunk area's entries other than the temporary area.
  std::vector<std::string> chunkDirectories() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / ".chunks")) {
      if (!isTemporaryArea(e.path().filename().string())) names.push_back(e.path());
    }
    return names;
  }
  // Leftovers of failed stores: private names in a directory of keys, and anything in the
  // temporary area.
  std::vector<std::string> strayFiles(const std::string& sub = "") {
    PendingFile::letGoOfReplacedFiles();  // (removed after the answer)
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / sub)) {
      std::string n = e.path().filename();
      if (n.find("..") != std::string::npos) names.push_back(n);
    }
    fs::path temp_area = temporaryArea(dir / ".chunks");
    if (fs::exists(temp_area)) {
      for (const auto& e : fs::directory_iterator(temp_area)) names.push_back(e.path());
    }
    return names;
  }
};

TEST_F(UploadService, RefusalsOfAdmissionOnEveryRoute) {
  config.Upload.AllowedFormats = {"txt"};
  start();
  for (const std::string target : {"/upload", "/upload/complete", "/upload/delete"}) {
    std::string method = target == "/upload" ? "PUT" : "POST";
    auto missing = request(server->port(), method, target);
    EXPECT_EQ(missing.status, 403);
    EXPECT_EQ(missing.body, R"({"code":403,"message":"missing signature or options"})");
    auto bad = request(server->port(), method, target + "?signature=00&options=%7B%7D");
    EXPECT_EQ(bad.body, R"({"code":403,"message":"invalid signature"})");
    auto json = request(server->port(), method, target + "?" + signedQuery("test-key", "[1]"));
    EXPECT_EQ(json.status, 403);
    EXPECT_EQ(json.body.find(R"({"code":403,"message":"invalid options JSON: )"), 0u) << json.body;
  }
  EXPECT_EQ(put(R"({"Key":"a.exe"})").body,
            R"({"code":400,"message":"file format .exe not allowed"})");
  EXPECT_EQ(put(R"({"Key":"a.txt","UploadId":"a\\b"})").body,
            R"({"code":400,"message":"invalid UploadId"})");
}

TEST_F(UploadService, SingleUploadSizeLimit) {
  start();
  auto exact = put(R"({"Key":"docs/2024/r.txt"})", "0123456789");
  EXPECT_EQ(exact.body, R"({"code":200,"data":{"key":"docs/2024/r.txt","size":10}})");
  EXPECT_EQ(readFile(dir / "docs/2024/r.txt"), "0123456789");
  auto over = put(R"({"Key":"docs/2024/r.txt"})", "0123456789A");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, R"({"code":413,"message":"File exceeds maximum size"})");
  // A refused re-upload leaves the earlier file whole.
  EXPECT_EQ(readFile(dir / "docs/2024/r.txt"), "0123456789");
  auto empty = put(R"({"Key":"./e.txt"})");
  EXPECT_EQ(empty.body, R"({"code":200,"data":{"key":"./e.txt","size":0}})");
  EXPECT_TRUE(exists(dir / "e.txt"));
  EXPECT_TRUE(strayFiles().empty());
}

// An announced length over the limit is refused from the head alone: no 100 Continue, no byte
// of the body awaited, and the connection closed since the body is left unread.
TEST_F(UploadService, AnnouncedLengthOverTheLimitIsRefusedAtOnce) {
  start();
  writeFile(dir / "k.bin", "earlier");
  for (const std::string expect : {"Expect: 100-continue\r\n", ""}) {
    RawConnection c(server->port());
    c.send("PUT /upload?" + signedQuery("test-key", R"({"Key":"k.bin"})") +
           " HTTP/1.1\r\nHost: x\r\n" + expect + "Content-Length: 104857600\r\n\r\n");
    auto answer = c.readResponse();
    ASSERT_TRUE(answer) << expect;
    EXPECT_EQ(answer->status, 413) << expect;
    EXPECT_EQ(answer->body, R"({"code":413,"message":"File exceeds maximum size"})");
    EXPECT_TRUE(c.closedByPeer());
  }
  EXPECT_EQ(readFile(dir / "k.bin"), "earlier");
  EXPECT_TRUE(strayFiles().empty());
}

// A part that says the whole file's Size over the limit is refused before its body, so a client
// learns it at its first part rather than at the completion; at the limit it is stored.
TEST_F(UploadService, APartOfAFileOverTheLimitIsRefusedAtOnce) {
  start();  // MaxSize 10
  RawConnection c(server->port());
  c.send("PUT /upload?" +
         signedQuery("test-key", R"({"Key":"k","UploadId":"big","PartNumber":1,"Size":11})") +
         " HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  auto answer = c.readResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, R"({"code":413,"message":"File exceeds maximum size"})");
  EXPECT_FALSE(exists(dir / ".chunks/big"));
  EXPECT_EQ(put(R"({"Key":"k","UploadId":"fits","PartNumber":1,"Size":10})", "12345").status, 200);
  EXPECT_EQ(put(R"({"Key":"k","UploadId":"u","PartNumber":1,"Size":-1})", "1").body,
            R"({"code":400,"message":"Size must not be negative"})");
  EXPECT_EQ(put(R"({"Key":"k","UploadId":"u","PartNumber":1,"Size":"1"})", "1").status, 403);
}

// Bodies too large to be read whole are streamed in pieces: a kept file past the page cache, a
// part through it. Sizes that end off the pieces' boundaries, at the limit and one byte past it.
TEST_F(UploadService, LargeBodiesAreStoredByteForByte) {
  std::string body((3 << 20) + 4097, '\0');
  for (size_t i = 0; i < body.size(); ++i)
    body[i] = static_cast<char>((i * 7919 + i / 4096) & 0xFF);
  config.Upload.MaxSize = static_cast<int64_t>(body.size());
  start();
  auto stored = put(R"({"Key":"large/one.bin"})", body);
  ASSERT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(sha256Hex(readFile(dir / "large/one.bin")), sha256Hex(body));
  auto over = put(R"({"Key":"large/one.bin"})", body + "!");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(sha256Hex(readFile(dir / "large/one.bin")), sha256Hex(body));

  EXPECT_NE(part("big", 2, body.substr(0, 1 << 20)).find(R"("part":2)"), std::string::npos);
  EXPECT_NE(part("big", 1, body.substr(1 << 20)).find(R"("part":1)"), std::string::npos);
  auto merged = complete(R"({"Key":"large/two.bin","UploadId":"big"})");
  ASSERT_EQ(merged.status, 200) << merged.body;
  EXPECT_EQ(sha256Hex(readFile(dir / "large/two.bin")),
            sha256Hex(body.substr(1 << 20) + body.substr(0, 1 << 20)));
  EXPECT_TRUE(strayFiles("large").empty());
}

// Pages of the file at `path` held in the page cache.
size_t cachedPages(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size == 0) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  const size_t length = static_cast<size_t>(st.st_size);
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  std::vector<unsigned char> resident((length + page - 1) / page);
  size_t cached = 0;
  if (map != MAP_FAILED && ::mincore(map, length, resident.data()) == 0) {
    for (unsigned char r : resident) cached += r & 1;
  }
  if (map != MAP_FAILED) ::munmap(map, length);
  ::close(fd);
  return cached;
}

// Uploads into a loop-mounted XFS image, whose files share blocks (skipped where none mounts).
class UploadOnSharedBlocks : public ::testing::Test {
 protected:
  LoopXfs xfs;
  std::unique_ptr<TestServer> server;

  void SetUp() override {
    if (!xfs.mounted()) GTEST_SKIP() << "no XFS image could be mounted here";
    fs::create_directories(xfs / "up");
    Config config = testConfig(xfs / "up");
    config.Upload.MaxSize = 8 << 20;
    server = std::make_unique<TestServer>(config);
  }
  // Part `n` of the upload "u" of m.bin, with the options' `extra` members.
  HttpResponse part(int n, const std::string& body, const std::string& extra = "") {
    const std::string options =
        R"({"Key":"m.bin","UploadId":"u","PartNumber":)" + std::to_string(n) + extra + "}";
    return request(server->port(), "PUT", "/upload?" + signedQuery("test-key", options), body);
  }
  HttpResponse complete() {
    return request(
        server->port(), "POST",
        "/upload/complete?" + signedQuery("test-key", R"({"Key":"m.bin","UploadId":"u"})"));
  }
};

// Where the file system shares blocks, a merge takes the blocks of parts made of whole blocks,
// so those are written past the page cache: cached, they would all have to be written out first,
// inside the merge. A part with a partial last block is still written through the cache.
TEST_F(UploadOnSharedBlocks, WholeBlockPartsSkipTheCacheAndMergeByteForByte) {
  const size_t sizes[] = {2 << 20, 1 << 20, 300000};
  std::string whole;
  for (size_t n = 0; n < 3; ++n) {
    std::string body(sizes[n], '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131 + n * 7) >> 3);
    auto r = part(static_cast<int>(n + 1), body);
    ASSERT_EQ(r.status, 200) << r.body;
    whole += body;
  }
  EXPECT_EQ(cachedPages(xfs / "up/.chunks/u/part_1"), 0u);
  EXPECT_EQ(cachedPages(xfs / "up/.chunks/u/part_2"), 0u);
  EXPECT_GT(cachedPages(xfs / "up/.chunks/u/part_3"), 0u);
  auto merged = complete();
  ASSERT_EQ(merged.status, 200) << merged.body;
  EXPECT_EQ(sha256Hex(readFile(xfs / "up/m.bin")), sha256Hex(whole));
  EXPECT_FALSE(fs::exists(xfs / "up/.chunks/u"));
}

// There, parts that say the whole file's size are not written into their places as well: the
// merge takes their blocks, so a second write would only cost. Parts 3 and 2, sent first, leave no
// assembly (a placement would have made one; joining in order waits for part 1).
TEST_F(UploadOnSharedBlocks, PartsAreNotPlacedWhereTheMergeSharesTheirBlocks) {
  std::string parts[3];
  for (int n = 0; n < 3; ++n) parts[n] = std::string(1 << 20, static_cast<char>('a' + n));
  for (int n : {3, 2, 1}) {
    if (n == 1) {
      EXPECT_FALSE(fs::exists(xfs / ("up/.chunks/u/" + assemblyFileName())));
    }
    auto r = part(n, parts[n - 1], R"(,"Size":)" + std::to_string(3 << 20));
    ASSERT_EQ(r.status, 200) << r.body;
  }
  auto merged = complete();
  ASSERT_EQ(merged.status, 200) << merged.body;
  EXPECT_TRUE(readFile(xfs / "up/m.bin") == parts[0] + parts[1] + parts[2]);
}

TEST_F(UploadService, MaxSizeZeroAndNegative) {
  config.Upload.MaxSize = 0;
  start();
  EXPECT_EQ(put(R"({"Key":"z"})").status, 200);
  EXPECT_EQ(put(R"({"Key":"z"})", "x").status, 413);

  TempDir other;
  Config negative = testConfig(other.path());
  negative.Upload.MaxSize = -1;
  TestServer s2(negative);
  writeFile(other / "n.txt", "before");
  auto r = request(s2.port(), "PUT", "/upload?" + signedQuery("test-key", R"({"Key":"n.txt"})"));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(readFile(other / "n.txt"), "before");
}

TEST_F(UploadService, DispatchBetweenSingleAndPart) {
  start();
  struct Case {
    std::string options;
    bool part;
  };
  for (const auto& c : std::vector<Case>{{R"({"Key":"s1","UploadId":"u","PartNumber":0})", false},
                                         {R"({"Key":"s2","UploadId":"u","PartNumber":-4})", false},
                                         {R"({"Key":"s3","PartNumber":3})", false},
                                         {R"({"Key":"s4","UploadId":"u","PartNumber":3})", true}}) {
    auto r = put(c.options, "x");
    ASSERT_EQ(r.status, 200) << c.options << r.body;
    EXPECT_EQ(r.body.find("\"part\":") != std::string::npos, c.part) << r.body;
  }
  EXPECT_TRUE(exists(dir / "s1"));
  EXPECT_TRUE(exists(dir / ".chunks/u/part_3"));
  EXPECT_FALSE(exists(dir / "s4"));
}

TEST_F(UploadService, KeyNamingADirectoryAndEscapingKeys) {
  start();
  fs::create_directories(dir / "adir");
  auto r = put(R"({"Key":"adir"})", "x");
  EXPECT_EQ(r.body, R"({"code":409,"message":"open )" + (dir / "adir") + R"(: is a directory"})");
  EXPECT_TRUE(fs::is_directory(dir / "adir"));
  EXPECT_EQ(put(R"({"Key":"../x"})").body,
            R"({"code":400,"message":"key escapes upload directory"})");
  EXPECT_EQ(put(R"({"Key":"/etc/x"})").body,
            R"({"code":400,"message":"absolute path not allowed"})");
  EXPECT_EQ(put(R"({"Key":""})").body, R"({"code":400,"message":"key is empty"})");
  auto nul = put("{\"Key\":\"a\\u0000b\"}", "x");
  EXPECT_EQ(nul.status, 500);
  EXPECT_NE(nul.body.find("invalid argument"), std::string::npos) << nul.body;
  EXPECT_FALSE(exists(dir / "a"));
}

TEST_F(UploadService, PartsMergeInNumberOrder) {
  config.Upload.MaxSize = 100;
  start();
  EXPECT_EQ(part("u1", 10, "[10]"), R"({"code":200,"data":{"key":"k","part":10}})");
  part("u1", 9, "[9]");
  part("u1", 2, "[2]");
  part("u1", 2, "[2']");  // sent again: replaces
  // Files that only a single upload into the chunk store can make.
  put(R"({"Key":".chunks/u1/part_"})", "[_]");
  put(R"({"Key":".chunks/u1/part_-3"})", "[-3]");
  put(R"({"Key":".chunks/u1/Part_1"})", "[P]");
  fs::create_directories(dir / ".chunks/u1/part_99");
  auto r = complete(R"({"Key":"out//m.bin","UploadId":"u1"})");
  EXPECT_EQ(r.body, R"({"code":200,"data":{"key":"out//m.bin","size":18}})");
  EXPECT_EQ(readFile(dir / "out/m.bin"), "[-3][_][2'][9][10]");
  EXPECT_FALSE(exists(dir / ".chunks/u1"));
  // The retired chunk directory is deleted in the background soon after.
  for (int i = 0; i < 200 && !chunkDirectories().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(chunkDirectories().empty());
  EXPECT_EQ(complete(R"({"Key":"m","UploadId":"u1"})").body,
            R"({"code":404,"message":"UploadId not found"})");
}

TEST_F(UploadService, CompletionRefusals) {
  config.Upload.MaxSize = 6;
  start();
  EXPECT_EQ(complete(R"({"Key":"","UploadId":""})").body,
            R"({"code":400,"message":"Missing UploadId"})");
  EXPECT_EQ(complete(R"({"Key":"a","UploadId":"."})").body,
            R"({"code":400,"message":"invalid UploadId"})");
  EXPECT_EQ(complete(R"({"Key":"a","UploadId":"nope"})").body,
            R"({"code":404,"message":"UploadId not found"})");

  part("e", 1, "abc");
  EXPECT_EQ(complete(R"({"Key":"","UploadId":"e"})").body,
            R"({"code":400,"message":"key is empty"})");
  EXPECT_TRUE(exists(dir / ".chunks/e/part_1"));

  writeFile(dir / ".chunks/none/notes.txt", "x");
  fs::create_directories(dir / ".chunks/none/part_9");
  EXPECT_EQ(complete(R"({"Key":"","UploadId":"none"})").body,
            R"({"code":404,"message":"No parts found"})");
  EXPECT_FALSE(exists(dir / ".chunks/none"));

  writeFile(dir / "big.txt", "earlier");
  part("big", 1, "1234");
  part("big", 2, "567");
  EXPECT_EQ(complete(R"({"Key":"big.txt","UploadId":"big"})").body,
            R"({"code":413,"message":"Merged file exceeds maximum size"})");
  EXPECT_EQ(readFile(dir / "big.txt"), "earlier");
  EXPECT_TRUE(exists(dir / ".chunks/big/part_2"));
  EXPECT_TRUE(strayFiles().empty());

  writeFile(dir / ".chunks/file-not-dir", "x");
  auto listing = complete(R"({"Key":"a","UploadId":"file-not-dir"})");
  EXPECT_EQ(listing.status, 409);
  EXPECT_NE(listing.body.find("not a directory"), std::string::npos) << listing.body;
}

TEST_F(UploadService, MergeKeepsANestedUpload) {
  start();
  part("a", 1, "A1");
  part("a/b", 1, "B1");
  EXPECT_EQ(complete(R"({"Key":"a.out","UploadId":"a"})").status, 200);
  EXPECT_EQ(readFile(dir / "a.out"), "A1");
  EXPECT_TRUE(exists(dir / ".chunks/a/b/part_1"));
  EXPECT_EQ(complete(R"({"Key":"b.out","UploadId":"a/b"})").status, 200);
  EXPECT_EQ(readFile(dir / "b.out"), "B1");
}

// A part whose file name is taken by a nested upload's directory is the client's conflict: 409
// with a clear text, and both uploads keep what they hold.
TEST_F(UploadService, APartNameTakenByANestedUploadIsAConflict) {
  start();
  EXPECT_EQ(part("n1/part_2", 1, "nested"), R"({"code":200,"data":{"key":"k","part":1}})");
  EXPECT_EQ(part("n1", 1, "one"), R"({"code":200,"data":{"key":"k","part":1}})");
  EXPECT_EQ(part("n1", 2, "two"),
            R"({"code":409,"message":"part_2 of upload n1 is taken by the directory of upload )"
            R"(n1/part_2"})");
  EXPECT_EQ(readFile(dir / ".chunks/n1/part_2/part_1"), "nested");
  EXPECT_EQ(readFile(dir / ".chunks/n1/part_1"), "one");
}

// A key that names a directory, or passes through a file, is the client's conflict: 409 with the
// file system's text, the path named as the configuration names the upload directory (here a
// relative one), never the server's absolute path. A refused merge keeps its parts.
TEST_F(UploadService, AKeyMeetingADirectoryOrAFileIsAConflict) {
  const std::string shown = fs::relative(dir.path(), fs::current_path()).string();
  ASSERT_NE(shown.front(), '/');
  config.Upload.Dir = shown;
  start();
  fs::create_directories(dir / "photos");
  writeFile(dir / "file.txt", "f");
  const std::string is_dir =
      R"({"code":409,"message":"open )" + shown + R"(/photos: is a directory"})";
  // Which call meets the file first (a mkdir, or the rename of a named temporary file) depends
  // on the file system.
  auto expectNotADirectory = [&](const HttpResponse& r) {
    EXPECT_EQ(r.status, 409);
    EXPECT_TRUE(std::regex_match(r.body, std::regex(R"(\{"code":409,"message":"[a-z]+ )" + shown +
                                                    R"(/file\.txt(/[xy])?: not a directory"\})")))
        << r.body;
  };
  EXPECT_EQ(put(R"({"Key":"photos"})", "x").body, is_dir);
  expectNotADirectory(put(R"({"Key":"file.txt/x"})", "x"));
  EXPECT_EQ(part("u", 1, "x"), R"({"code":200,"data":{"key":"k","part":1}})");
  EXPECT_EQ(complete(R"({"Key":"photos","UploadId":"u"})").body, is_dir);
  expectNotADirectory(complete(R"({"Key":"file.txt/y","UploadId":"u"})"));
  EXPECT_EQ(readFile(dir / ".chunks/u/part_1"), "x");
  EXPECT_EQ(readFile(dir / "file.txt"), "f");
}

TEST_F(UploadService, BatchDeletion) {
  start();
  writeFile(dir / "a.txt", "a");
  writeFile(dir / "d/b.txt", "b");
  writeFile(dir / ".chunks/u/part_1", "p");
  auto r = remove(
      R"({"KEYS":["a.txt","a.txt","d//b.txt","d","missing/\u00e9\"","","../x",".chunks/u/part_1"]})"
      " tail");
  EXPECT_EQ(r.body,
            R"({"code":200,"data":{"deleted":["a.txt","d//b.txt",".chunks/u/part_1"],"failed":[)"
            R"({"key":"a.txt","reason":"not found"},{"key":"d","reason":"is a directory"},)"
            R"({"key":"missing/é\"","reason":"not found"},{"key":"","reason":"key is empty"},)"
            R"({"key":"../x","reason":"key escapes upload directory"}]}})");
  EXPECT_TRUE(fs::is_directory(dir / "d"));

  writeFile(dir / "file", "f");
  EXPECT_EQ(
      remove(R"({"keys":["file/x"]})").body,
      R"({"code":200,"data":{"deleted":[],"failed":[{"key":"file/x","reason":"not found"}]}})");
  // The last "keys" member decides, a null one too: nothing is deleted.
  writeFile(dir / "kept.txt", "k");
  EXPECT_EQ(remove(R"({"keys":["kept.txt"],"Keys":null})").body,
            R"({"code":400,"message":"keys is empty"})");
  EXPECT_TRUE(exists(dir / "kept.txt"));
  EXPECT_EQ(remove(R"({"keys":["file"]})").body,
            R"({"code":200,"data":{"deleted":["file"],"failed":[]}})");

  EXPECT_EQ(remove("").body, R"({"code":400,"message":"invalid request body: EOF"})");
  EXPECT_EQ(remove(R"({"keys":["a")").body,
            R"({"code":400,"message":"invalid request body: unexpected EOF"})");
  for (const char* empty : {"null", "{}", R"({"keys":null})", R"({"keys":[]})"}) {
    EXPECT_EQ(remove(empty).body, R"({"code":400,"message":"keys is empty"})") << empty;
  }
  writeFile(dir / "keep.txt", "k");
  auto typed = remove(R"({"keys":["keep.txt",5]})");
  EXPECT_EQ(typed.status, 400);
  EXPECT_TRUE(exists(dir / "keep.txt"));
  auto unsigned_body = request(server->port(), "POST", "/upload/delete?signature=x&options=%7B%7D",
                               R"({"keys":["keep.txt"]})");
  EXPECT_EQ(unsigned_body.status, 403);
  EXPECT_TRUE(exists(dir / "keep.txt"));
}

TEST_F(UploadService, DeleteBodyIsBounded) {
  start();
  std::string body = R"({"keys":[")" + std::string(9 << 20, 'a');
  EXPECT_EQ(remove(body).body, R"({"code":413,"message":"request body too large"})");
  writeFile(dir / "x", "1");
  EXPECT_EQ(remove(R"({"keys":["x"]})" + std::string(9 << 20, ' ')).status, 200);
}

// A client that goes away mid-body: the server sees the end of the stream every time (the end
// can arrive together with the last bytes), answers into the void and removes the pending file.
TEST_F(UploadService, BrokenClientLeavesEarlierFileAndNoPartialFile) {
  config.Upload.MaxSize = 1 << 20;
  start();
  writeFile(dir / "keep.bin", "earlier content");
  for (int round = 0; round < 30; ++round) {
    {
      // Large enough to be streamed into a pending file, which is there while the body arrives.
      RawConnection c(server->port());
      c.send("PUT /upload?" + signedQuery("test-key", R"({"Key":"keep.bin"})") +
             " HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" + std::string(600000, 'x'));
      for (int i = 0; i < 250 && strayFiles().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_FALSE(strayFiles().empty()) << "the body never reached a pending file";
    }
    // The clean-up runs on the file pool, whose threads run at a lower priority and may wait
    // long on a busy machine.
    for (int i = 0; i < 500 && !strayFiles().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(strayFiles(), std::vector<std::string>{}) << "round " << round;
  }
  EXPECT_EQ(readFile(dir / "keep.bin"), "earlier content");
}

TEST_F(UploadService, ConcurrentUploadsOfOneKeyLeaveOneWholeBody) {
  config.Upload.MaxSize = 1 << 20;
  start();
  std::vector<std::string> bodies;
  for (int i = 0; i < 32; ++i)
    bodies.push_back(std::string(256 * 1024, static_cast<char>('A' + i % 26)) + std::to_string(i));
  std::vector<std::future<int>> results;
  for (int i = 0; i < 32; ++i) {
    results.push_back(std::async(
        std::launch::async, [&, i] { return put(R"({"Key":"same.bin"})", bodies[i]).status; }));
  }
  for (auto& r : results) EXPECT_EQ(r.get(), 200);
  std::string stored = readFile(dir / "same.bin");
  EXPECT_NE(std::find(bodies.begin(), bodies.end(), stored), bodies.end()) << "interleaved body";
  EXPECT_TRUE(strayFiles().empty());
}

// Small stores replacing small files write over files other keys had: under concurrent
// replacements of several keys, with bodies longer and shorter than the files they land in, each
// key ends holding one of its own bodies, whole, and nothing else.
TEST_F(UploadService, SmallReplacingStoresOfManyKeysKeepEachKeysOwnBody) {
  constexpr int kKeys = 8;
  constexpr int kRounds = 24;
  config.Upload.MaxSize = 1 << 20;
  start();
  auto body = [](int key, int round) {
    const size_t size = static_cast<size_t>((round * 7919 + key * 104729) % 60000 + 1);
    return std::string(size, static_cast<char>('a' + key)) + "/" + std::to_string(round);
  };
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::future<int>> results;
    for (int key = 0; key < kKeys; ++key) {
      results.push_back(std::async(std::launch::async, [&, key, round] {
        return put(R"({"Key":"small/)" + std::to_string(key) + R"(.bin"})", body(key, round))
            .status;
      }));
    }
    for (auto& r : results) ASSERT_EQ(r.get(), 200);
    for (int key = 0; key < kKeys; ++key) {
      ASSERT_EQ(readFile(dir / ("small/" + std::to_string(key) + ".bin")), body(key, round))
          << key << " after round " << round;
    }
  }
  EXPECT_TRUE(strayFiles().empty());
}

// More large bodies at once than the server holds full-size buffers for: those past its bound
// are read through smaller ones, and every body is stored whole all the same.
TEST_F(UploadService, ManyLargeBodiesAtOnceAreStoredByteForByte) {
  constexpr int kBodies = 10;
  config.Upload.MaxSize = 8 << 20;
  start();
  std::vector<std::string> bodies;
  for (int i = 0; i < kBodies; ++i) {
    std::string body((3 << 20) + 1000 * i + 7, '\0');
    for (size_t j = 0; j < body.size(); ++j) body[j] = static_cast<char>((j * 131 + i) & 0xFF);
    bodies.push_back(std::move(body));
  }
  std::vector<std::future<int>> results;
  for (int i = 0; i < kBodies; ++i) {
    results.push_back(std::async(std::launch::async, [&, i] {
      return put(R"({"Key":"many/)" + std::to_string(i) + R"(.bin"})", bodies[i]).status;
    }));
  }
  for (auto& r : results) EXPECT_EQ(r.get(), 200);
  for (int i = 0; i < kBodies; ++i) {
    EXPECT_EQ(sha256Hex(readFile(dir / ("many/" + std::to_string(i) + ".bin"))),
              sha256Hex(bodies[i]))
        << i;
  }
}

TEST_F(UploadService, TwoHundredPartsSixteenAtATime) {
  config.Upload.MaxSize = 64 << 20;
  start();
  std::string source;
  std::vector<std::string> parts;
  for (int i = 1; i <= 200; ++i) {
    std::string p(1000 + i * 37, '\0');
    for (size_t j = 0; j < p.size(); ++j) p[j] = static_cast<char>((i * 131 + j * 7) & 0xFF);
    parts.push_back(p);
    source += p;
  }
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 16; ++w) {
    workers.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < 200;) {
        auto r =
            put(R"({"Key":"big.bin","UploadId":"many","PartNumber":)" + std::to_string(i + 1) + "}",
                parts[i]);
        EXPECT_EQ(r.status, 200);
      }
    });
  }
  for (auto& t : workers) t.join();
  auto r = complete(R"({"Key":"big.bin","UploadId":"many"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(sha256Hex(readFile(dir / "big.bin")), sha256Hex(source));
}

TEST_F(UploadService, FullDiskAnswers500AndLeavesNothingPartial) {
  TempDir small;
  if (::mount("tmpfs", small.path().c_str(), "tmpfs", 0, "size=256k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  }
  {
    Config c = testConfig(small.path());
    c.Upload.MaxSize = 8 << 20;
    TestServer s(c);
    writeFile(small / "f.bin", "old");
    auto r = request(s.port(), "PUT", "/upload?" + signedQuery("test-key", R"({"Key":"f.bin"})"),
                     std::string(1 << 20, 'x'));
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("no space left on device"), std::string::npos) << r.body;
    EXPECT_EQ(readFile(small / "f.bin"), "old");
    size_t files = 0;
    for (auto& e : fs::directory_iterator(small.path())) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
  }
  ::umount(small.path().c_str());
}

}  // namespace
}  // namespace ferrobin

namespace ferrobin {
namespace {

using namespace ferrobin::testing;
namespace fs = std::filesystem;

class CompletionRaces : public ::testing::Test {
 protected:
  TempDir dir;
  std::unique_ptr<TestServer> server;
  void SetUp() override {
    Config config = testConfig(dir.path());
    config.Upload.MaxSize = 64 << 20;
    server = std::make_unique<TestServer>(config);
  }
  HttpResponse part(const std::string& id, int n) {
    return request(
        server->port(), "PUT",
        "/upload?" + signedQuery("test-key", R"({"Key":"k","UploadId":")" + id +
                                                 R"(","PartNumber":)" + std::to_string(n) + "}"),
        partBody(n));
  }
  static std::string partBody(int n) {
    return "[" + std::to_string(n) + "]" + std::string(65536, '.');
  }
  HttpResponse complete(const std::string& id, const std::string& key) {
    return request(
        server->port(), "POST",
        "/upload/complete?" +
            signedQuery("test-key", R"({"Key":")" + key + R"(","UploadId":")" + id + R"("})"));
  }
};

// Two completions of one upload at once: one merges, the other finds no upload.
TEST_F(CompletionRaces, OneOfTwoCompletionsWins) {
  for (int round = 0; round < 4; ++round) {
    std::string id = "u" + std::to_string(round);
    std::string whole;
    for (int n = 1; n <= 24; ++n) {
      ASSERT_EQ(part(id, n).status, 200);
      whole += partBody(n);
    }
    auto a = std::async(std::launch::async, [&] { return complete(id, "out.bin"); });
    auto b = std::async(std::launch::async, [&] { return complete(id, "out.bin"); });
    std::vector<HttpResponse> answers{a.get(), b.get()};
    std::sort(answers.begin(), answers.end(),
              [](const auto& x, const auto& y) { return x.status < y.status; });
    EXPECT_EQ(answers[0].status, 200) << answers[0].body;
    EXPECT_EQ(answers[1].body, R"({"code":404,"message":"UploadId not found"})");
    EXPECT_EQ(readFile(dir / "out.bin"), whole);
  }
}

// Parts that arrive while a completion runs are either in the merged file or kept under the id
// for a later completion: no acknowledged part is lost.
TEST_F(CompletionRaces, PartsDuringACompletionAreKept) {
  for (int n = 1; n <= 64; ++n) ASSERT_EQ(part("p", n).status, 200);
  auto late = std::async(std::launch::async, [&] {
    std::vector<int> acknowledged;
    for (int n = 65; n <= 96; ++n) {
      if (part("p", n).status == 200) acknowledged.push_back(n);
    }
    return acknowledged;
  });
  auto merged = complete("p", "merged.bin");
  auto acknowledged = late.get();
  ASSERT_EQ(merged.status, 200) << merged.body;
  ASSERT_EQ(acknowledged.size(), 32u);
  std::string content = readFile(dir / "merged.bin");
  for (int n : acknowledged) {
    bool merged_in = content.find(partBody(n)) != std::string::npos;
    bool kept = exists(dir / (".chunks/p/part_" + std::to_string(n)));
    EXPECT_TRUE(merged_in || kept) << "part " << n << " lost";
  }
}

}  // namespace
}  // namespace ferrobin
