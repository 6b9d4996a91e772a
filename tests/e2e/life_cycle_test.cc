// Checksums, abort and part listing end to end through the real server on a loopback port.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <filesystem>

#include "admission/signature.h"
#include "base/crc32c.h"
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

std::string pattern(size_t size, int seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed * 7) >> 3);
  return s;
}

std::string flipped(std::string s) {
  s[s.size() / 2] ^= 1;
  return s;
}

std::string withDigest(const std::string& members, const std::string& sha256) {
  return "{" + members + R"(,"Sha256":")" + sha256 + "\"}";
}

// A server over `upload_dir`, and the requests of an upload's life cycle.
class LifeCycle {
 public:
  explicit LifeCycle(const std::string& upload_dir, bool durable = false) : dir_(upload_dir) {
    Config config = testConfig(upload_dir);
    config.Upload.MaxSize = 64 << 20;
    config.Upload.Durable = durable;
    server_ = std::make_unique<TestServer>(config);
  }
  HttpResponse call(const std::string& method, const std::string& path, const std::string& options,
                    const std::string& body = "", const std::vector<std::string>& headers = {}) {
    return request(server_->port(), method, path + "?" + signedQuery("test-key", options), body,
                   headers);
  }
  HttpResponse part(const std::string& id, int64_t n, const std::string& body,
                    const std::string& sha256) {
    std::string members =
        R"("Key":"m.bin","UploadId":")" + id + R"(","PartNumber":)" + std::to_string(n);
    return call("PUT", "/upload", withDigest(members, sha256), body);
  }
  HttpResponse complete(const std::string& id, const std::string& sha256) {
    return call("POST", "/upload/complete",
                withDigest(R"("Key":"m.bin","UploadId":")" + id + "\"", sha256));
  }
  HttpResponse parts(const std::string& id, const std::string& more = "") {
    return call("GET", "/upload/parts", R"({"UploadId":")" + id + "\"" + more + "}");
  }
  HttpResponse abort(const std::string& id) {
    return call("POST", "/upload/abort", R"({"Key":"m.bin","UploadId":")" + id + R"("})");
  }
  std::string operator/(const std::string& rel) const { return dir_ + "/" + rel; }
  int port() const { return server_->port(); }

 private:
  std::string dir_;
  std::unique_ptr<TestServer> server_;
};

class Checksums : public ::testing::Test {
 protected:
  TempDir dir;
  LifeCycle service{dir.path()};
};

// Bodies read whole, streamed with a length and streamed in chunks: a wrong digest stores
// nothing and leaves the earlier file; the right one is echoed.
TEST_F(Checksums, SingleUploadsAreStoredOnlyWithTheirDigest) {
  struct Case {
    size_t size;
    std::vector<std::string> headers;
  };
  const Case cases[] = {{5, {}}, {3 << 20, {}}, {(1 << 20) + 17, {"Transfer-Encoding: chunked"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string earlier = pattern(c.size, 1), body = pattern(c.size, 2);
    auto put = [&](const std::string& data, const std::string& sha256) {
      return service.call("PUT", "/upload", withDigest(R"("Key":"f.bin")", sha256), data,
                          c.headers);
    };
    ASSERT_EQ(put(earlier, sha256Hex(earlier)).status, 200);
    auto wrong = put(flipped(body), sha256Hex(body));
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(wrong.body, R"({"code":400,"message":"checksum mismatch"})");
    EXPECT_EQ(readFile(service / "f.bin"), earlier);
    auto right = put(body, sha256Hex(body));
    EXPECT_EQ(right.body, R"({"code":200,"data":{"key":"f.bin","sha256":")" + sha256Hex(body) +
                              R"(","size":)" + std::to_string(c.size) + "}}");
    EXPECT_EQ(readFile(service / "f.bin"), body);
  }
  PendingFile::letGoOfReplacedFiles();  // (removed after the answer)
  EXPECT_TRUE(fs::is_empty(temporaryArea(service / ".chunks")));
}

TEST_F(Checksums, DigestsThatAreNotLowercaseHexAreRefusedBeforeTheBody) {
  std::string upper = sha256Hex("x");
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  for (const std::string& bad : {upper, sha256Hex("x").substr(1), std::string("zz")}) {
    for (const auto& [path, members] : std::vector<std::pair<std::string, std::string>>{
             {"/upload", R"("Key":"f.bin")"},
             {"/upload/complete", R"("Key":"f.bin","UploadId":"u")"}}) {
      auto r =
          service.call(path == "/upload" ? "PUT" : "POST", path, withDigest(members, bad), "x");
      EXPECT_EQ(r.body, R"({"code":400,"message":"Sha256 must be 64 lowercase hex digits"})");
    }
  }
  EXPECT_FALSE(fs::exists(service / "f.bin"));
}

// A part with one flipped byte is refused and the part stored before under its number stays; a
// merge whose digest is not the whole file's stores nothing and keeps the parts, so that a part
// can be sent again and the upload completed.
TEST_F(Checksums, PartsAndTheMergeAreCheckedAndNothingIsLost) {
  const std::string one = pattern(300000, 1), two = pattern(200000, 2), stale = pattern(200000, 3);
  ASSERT_EQ(service.part("u", 1, one, sha256Hex(one)).body,
            R"({"code":200,"data":{"key":"m.bin","part":1,"sha256":")" + sha256Hex(one) + "\"}}");
  ASSERT_EQ(service.part("u", 2, stale, sha256Hex(stale)).status, 200);
  auto refused = service.part("u", 2, flipped(two), sha256Hex(two));
  EXPECT_EQ(refused.body, R"({"code":400,"message":"checksum mismatch"})");
  EXPECT_EQ(readFile(service / ".chunks/u/part_2"), stale);

  auto wrong = service.complete("u", sha256Hex(one + two));
  EXPECT_EQ(wrong.body, R"({"code":400,"message":"checksum mismatch"})");
  EXPECT_FALSE(fs::exists(service / "m.bin"));
  EXPECT_EQ(readFile(service / ".chunks/u/part_1"), one);
  EXPECT_EQ(readFile(service / ".chunks/u/part_2"), stale);

  ASSERT_EQ(service.part("u", 2, two, sha256Hex(two)).status, 200);
  auto merged = service.complete("u", sha256Hex(one + two));
  EXPECT_EQ(merged.body, R"({"code":200,"data":{"key":"m.bin","sha256":")" + sha256Hex(one + two) +
                             R"(","size":500000}})");
  EXPECT_EQ(readFile(service / "m.bin"), one + two);
  EXPECT_FALSE(fs::exists(service / ".chunks/u"));
}

// Every way a merge moves bytes sees them for the digest: copied by reads (small), through the
// stage past the page cache (large), and by shared blocks (XFS with reflink).
TEST(MergeDigest, HoldsOnEveryWayOfMerging) {
  LoopXfs xfs;
  TempDir local;
  std::vector<std::string> dirs{local.path()};
  if (xfs.mounted()) dirs.push_back(xfs.path());
  for (const auto& d : dirs) {
    LifeCycle service(d);
    for (size_t part_size : {size_t{100000}, size_t{4} << 20}) {
      SCOPED_TRACE(d + " " + std::to_string(part_size));
      std::string whole;
      for (int n = 1; n <= 3; ++n) {
        std::string body = pattern(n == 3 ? part_size / 3 : part_size, n);
        ASSERT_EQ(service.part("u", n, body, sha256Hex(body)).status, 200);
        whole += body;
      }
      EXPECT_EQ(service.complete("u", sha256Hex(flipped(whole))).status, 400);
      EXPECT_EQ(service.complete("u", sha256Hex(whole)).status, 200);
      EXPECT_EQ(readFile(service / "m.bin"), whole);
    }
  }
  if (!xfs.mounted()) GTEST_SKIP() << "no XFS image could be mounted here: shared blocks untried";
}

std::string crcOf(const std::string& data) { return crc32cHex(crc32c(data.data(), data.size())); }

// Single uploads small, streamed with a length and chunked: a wrong CRC-32C stores nothing and
// leaves the earlier file; the right one is echoed; with a SHA-256 beside it both must hold.
TEST_F(Checksums, SingleUploadsAreStoredOnlyWithTheirCrc32c) {
  for (auto [size, chunked] : {std::pair{size_t{5}, false}, std::pair{size_t{3} << 20, false},
                               std::pair{(size_t{1} << 20) + 17, true}}) {
    SCOPED_TRACE(size);
    std::vector<std::string> headers;
    if (chunked) headers.push_back("Transfer-Encoding: chunked");
    const std::string earlier = pattern(size, 1), body = pattern(size, 2);
    auto put = [&](const std::string& data, const std::string& members) {
      return service.call("PUT", "/upload", R"({"Key":"f.bin",)" + members + "}", data, headers);
    };
    ASSERT_EQ(put(earlier, R"("Crc32c":")" + crcOf(earlier) + "\"").status, 200);
    // A flipped byte under the right CRC; a wrong SHA-256 beside the right CRC; the reverse.
    const std::string crc = R"("Crc32c":")" + crcOf(body) + "\"";
    const std::string sha = R"("Sha256":")" + sha256Hex(body) + "\"";
    for (const auto& [data, members] : std::vector<std::pair<std::string, std::string>>{
             {flipped(body), crc},
             {body, crc + R"(,"Sha256":")" + sha256Hex(flipped(body)) + "\""},
             {body, R"("Crc32c":")" + crcOf(flipped(body)) + "\"," + sha}}) {
      EXPECT_EQ(put(data, members).body, R"({"code":400,"message":"checksum mismatch"})")
          << members;
      EXPECT_EQ(readFile(service / "f.bin"), earlier);
    }
    EXPECT_EQ(put(body, crc + "," + sha).body,
              R"({"code":200,"data":{"crc32c":")" + crcOf(body) + R"(","key":"f.bin","sha256":")" +
                  sha256Hex(body) + R"(","size":)" + std::to_string(size) + "}}");
    EXPECT_EQ(readFile(service / "f.bin"), body);
  }
  PendingFile::letGoOfReplacedFiles();  // (removed after the answer)
  EXPECT_TRUE(fs::is_empty(temporaryArea(service / ".chunks")));
}

TEST_F(Checksums, Crc32cThatIsNotEightLowercaseHexDigitsIsRefusedBeforeTheBody) {
  for (const std::string bad : {"E3069283", "e306928", "e30692830", "0x069283"}) {
    for (const auto& [method, path, members] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"PUT", "/upload", R"("Key":"f.bin")"},
             {"PUT", "/upload", R"("Key":"f.bin","UploadId":"u","PartNumber":1)"},
             {"POST", "/upload/complete", R"("Key":"f.bin","UploadId":"u")"}}) {
      auto r = service.call(method, path, "{" + members + R"(,"Crc32c":")" + bad + "\"}", "x");
      EXPECT_EQ(r.body, R"({"code":400,"message":"Crc32c must be 8 lowercase hex digits"})")
          << path << " " << bad;
    }
  }
  EXPECT_FALSE(fs::exists(service / "f.bin"));
  EXPECT_FALSE(fs::exists(service / ".chunks/u"));
}

// The whole file's CRC-32C is composed from the parts' CRCs, kept with each part when it was
// stored: parts sent out of order, one sent again with other bytes, a wrong part refused. A wrong
// whole-file CRC stores nothing and keeps every part; after a restart (nothing in memory), and
// with a part whose kept CRC is gone (read then), the right one merges.
TEST(MergeCrc32c, ComposedFromThePartsWhateverTheirOrder) {
  TempDir dir;
  const std::string one = pattern(300000, 1), two = pattern(200000, 2), three = pattern(1000, 3);
  const std::string whole = one + two + three;
  auto part = [](LifeCycle& s, int64_t n, const std::string& body, const std::string& more) {
    return s.call("PUT", "/upload",
                  R"({"Key":"m.bin","UploadId":"u","PartNumber":)" + std::to_string(n) + more + "}",
                  body);
  };
  auto crcMember = [](const std::string& data) { return R"(,"Crc32c":")" + crcOf(data) + "\""; };
  auto complete = [](LifeCycle& s, const std::string& crc) {
    return s.call("POST", "/upload/complete",
                  R"({"Key":"m.bin","UploadId":"u","Crc32c":")" + crc + "\"}");
  };
  {
    LifeCycle service(dir.path());
    ASSERT_EQ(part(service, 3, three, crcMember(three)).status, 200);
    ASSERT_EQ(part(service, 2, pattern(200000, 9), "").status, 200);
    ASSERT_EQ(part(service, 1, one, crcMember(one)).body,
              R"({"code":200,"data":{"crc32c":")" + crcOf(one) + R"(","key":"m.bin","part":1}})");
    EXPECT_EQ(part(service, 2, flipped(two), crcMember(two)).body,
              R"({"code":400,"message":"checksum mismatch"})");
    // Sent again with no checksum of its own: its CRC is kept all the same.
    ASSERT_EQ(part(service, 2, two, "").status, 200);
    EXPECT_EQ(complete(service, crcOf(flipped(whole))).body,
              R"({"code":400,"message":"checksum mismatch"})");
    EXPECT_FALSE(fs::exists(service / "m.bin"));
    EXPECT_EQ(readFile(service / ".chunks/u/part_2"), two);
  }
  LifeCycle restarted(dir.path());
  ASSERT_EQ(::removexattr((restarted / ".chunks/u/part_3").c_str(), "user.ferrobin.crc32c"), 0);
  EXPECT_EQ(
      complete(restarted, crcOf(whole)).body,
      R"({"code":200,"data":{"crc32c":")" + crcOf(whole) + R"(","key":"m.bin","size":501000}})");
  EXPECT_EQ(readFile(restarted / "m.bin"), whole);
}

class Abort : public Checksums {};

// An abort removes the upload's parts and keeps an upload whose id nests inside its id; the
// upload is gone for the listing and a second abort (a directory without parts is no upload).
TEST_F(Abort, RemovesTheUploadAndKeepsNestedOnes) {
  ASSERT_EQ(service.part("a", 1, "one", sha256Hex("one")).status, 200);
  ASSERT_EQ(service.part("a/b", 1, "nested", sha256Hex("nested")).status, 200);
  auto aborted = service.abort("a");
  EXPECT_EQ(aborted.body, R"({"code":200,"data":{"key":"m.bin","uploadId":"a"}})");
  EXPECT_FALSE(fs::exists(service / ".chunks/a/part_1"));
  EXPECT_EQ(readFile(service / ".chunks/a/b/part_1"), "nested");
  const std::string not_found = R"({"code":404,"message":"UploadId not found"})";
  EXPECT_EQ(service.abort("a").body, not_found);
  EXPECT_EQ(service.parts("a").body, not_found);
  EXPECT_EQ(service.abort("missing").body, not_found);
  EXPECT_EQ(service.parts("missing").body, not_found);
  EXPECT_EQ(service.complete("a/b", sha256Hex("nested")).status, 200);
}

TEST_F(Abort, RefusalsOfTheNewRoutes) {
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/upload/abort"}, {"GET", "/upload/parts"}}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(service.call(method, path, R"({"Key":"m.bin"})").body,
              R"({"code":400,"message":"Missing UploadId"})");
    EXPECT_EQ(service.call(method, path, R"({"UploadId":"../x"})").body,
              R"({"code":400,"message":"invalid UploadId"})");
    EXPECT_EQ(service.call(method, path, R"({"UploadId":"u","Action":"upload"})").body,
              R"({"code":403,"message":"signature is for another action; this route's action is )" +
                  std::string(path == "/upload/abort" ? "abort" : "parts") + R"("})");
    EXPECT_EQ(request(service.port(), method, path).body,
              R"({"code":403,"message":"missing signature or options"})");
  }
}

class PartListing : public Checksums {};

TEST_F(PartListing, ListsPartsInOrderWithSizes) {
  for (int64_t n : {10, 1, 3}) {
    std::string body(static_cast<size_t>(n), 'x');
    ASSERT_EQ(service.part("u", n, body, sha256Hex(body)).status, 200);
  }
  ASSERT_EQ(service.part("u/nested", 2, "xy", sha256Hex("xy")).status, 200);
  EXPECT_EQ(service.parts("u").body,
            R"({"code":200,"data":{"parts":[{"part":1,"size":1},{"part":3,"size":3},)"
            R"({"part":10,"size":10}],"truncated":false,"uploadId":"u"}})");
  EXPECT_EQ(service.parts("u", R"(,"PartNumberMarker":1)").body,
            R"({"code":200,"data":{"parts":[{"part":3,"size":3},{"part":10,"size":10}],)"
            R"("truncated":false,"uploadId":"u"}})");
}

// Past 10,000 parts an answer lists the first 10,000 after the marker, says it is truncated and
// where the next page starts.
TEST_F(PartListing, PagesPastTenThousandParts) {
  fs::create_directories(service / ".chunks/big");
  for (int64_t n = 1; n <= 10001; ++n) writeFile(service / (".chunks/big/" + partFileName(n)), "");
  auto first = service.parts("big");
  ASSERT_EQ(first.status, 200);
  EXPECT_NE(first.body.find(R"({"part":10000,"size":0}],"truncated":true,"uploadId":"big"}})"),
            std::string::npos);
  EXPECT_NE(first.body.find(R"("nextPartNumberMarker":10000)"), std::string::npos);
  EXPECT_EQ(service.parts("big", R"(,"PartNumberMarker":10000)").body,
            R"({"code":200,"data":{"parts":[{"part":10001,"size":0}],"truncated":false,)"
            R"("uploadId":"big"}})");
}

// With upload/durable on, every way of storing still stores whole: a small and a streamed single
// upload into directories made for them, parts, and their merge.
TEST(Durable, EveryStoreCommitsWhole) {
  TempDir dir;
  LifeCycle service(dir.path(), true);
  const std::string small = "tiny", large = pattern(3 << 20, 4);
  EXPECT_EQ(service.call("PUT", "/upload", R"({"Key":"new/dir/s.txt"})", small).status, 200);
  EXPECT_EQ(service.call("PUT", "/upload", R"({"Key":"new/other/l.bin"})", large).status, 200);
  ASSERT_EQ(service.part("d", 2, large, sha256Hex(large)).status, 200);
  ASSERT_EQ(service.part("d", 1, small, sha256Hex(small)).status, 200);
  EXPECT_EQ(service.complete("d", sha256Hex(small + large)).status, 200);
  EXPECT_EQ(readFile(service / "new/dir/s.txt"), small);
  EXPECT_EQ(readFile(service / "new/other/l.bin"), large);
  EXPECT_EQ(readFile(service / "m.bin"), small + large);
}

}  // namespace
}  // namespace ferrobin
