// Signatures that expire and grant one action, end to end through the real server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <regex>
#include <sstream>

#include "base/percent.h"
#include "base/process_log.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace ferrobin {
namespace {

using namespace ferrobin::testing;

// Read once at program start, and the times below derive from it, so it must stay defined before
// them. kFresh lasts 300 seconds from that moment, not from the start of each test: a case sending
// its request later than that would be refused as expired.
const int64_t kNow = static_cast<int64_t>(std::time(nullptr));
const std::string kFresh = std::to_string(kNow + 300);
const std::string kExpired = std::to_string(kNow - 10);
// One hour past the 604800 seconds the cases set as MaxLifetime. The hour absorbs the time between
// program start and request, since the remaining lifetime shrinks as the run goes on.
const std::string kTooFar = std::to_string(kNow + 604800 + 3600);
// Both the default body that send posts to the delete route and the input of kBodyHash; the two
// must stay the same bytes for a matching BodySha256 to be accepted.
const std::string kDeleteBody = R"({"keys":["k.txt"]})";

struct SignCase {
  std::string name;
  bool strict;
  std::string route;    // "upload", "complete" or "delete"
  // Either empty or starting with a comma, because it is pasted straight behind the key inside an
  // open JSON object.
  std::string members;  // added to the options after the key
  int status;
  std::string message;  // expected in the answer
};

// Lets gtest print a failing case by its name instead of dumping the bytes of the struct.
std::ostream& operator<<(std::ostream& os, const SignCase& c) { return os << c.name; }

class Signing : public ::testing::TestWithParam<SignCase> {};

// Here `key` is the signing key, not an object key. The signature covers the options alone, so
// `body` can differ from what was signed. Only the delete route sends `body`: an upload always
// carries the 4 bytes "data", complete has none, and a route that is neither of those two goes to
// delete.
HttpResponse send(int port, const std::string& key, const std::string& route,
                  const std::string& options, const std::string& body = kDeleteBody) {
  std::string query = signedQuery(key, options);
  if (route == "upload") return request(port, "PUT", "/upload?" + query, "data");
  if (route == "complete") return request(port, "POST", "/upload/complete?" + query);
  return request(port, "POST", "/upload/delete?" + query, body);
}

// Each case gets its own directory and server. MaxLifetime is set in both modes, which is how
// PlainFarAheadIsNoLimit shows that the limit binds only under Strict.
TEST_P(Signing, GrantsWhatTheOptionsSay) {
  const SignCase& c = GetParam();
  TempDir dir;
  Config config = testConfig(dir.path());
  config.Signing.Strict = c.strict;
  config.Signing.MaxLifetime = 604800;
  TestServer server(config);
  // The object stays open until the members are added. PlainOtherAction, for example, ends up
  // signing {"Key":"k.txt","Action":"delete"}.
  std::string options = R"({"Key":"k.txt")";
  // No upload has this id, so a complete request that passes the signature checks ends in 404.
  // That tells an admitted request from a refused one, which gets 403.
  if (c.route == "complete") options += R"(,"UploadId":"none")";
  options += c.members + "}";
  auto r = send(server.port(), "test-key", c.route, options);
  EXPECT_EQ(r.status, c.status) << r.body;
  EXPECT_NE(r.body.find(c.message), std::string::npos) << r.body;
}

// Writes one JSON member with its leading comma. Numbers need `quoted` false: member("Expires",
// "soon") keeps the quotes and so provokes the type error that ExpiresMustBeAnInteger expects. The
// value is not escaped, so it must hold no quotes or backslashes.
std::string member(const std::string& name, const std::string& value, bool quoted = true) {
  return ",\"" + name + "\":" + (quoted ? "\"" + value + "\"" : value);
}
const std::string kBodyHash = member("BodySha256", sha256Hex(kDeleteBody));

// The names become part of the gtest test names, so they must be unique and free of spaces and
// punctuation. StrictMatching writes "action" in lower case on purpose: member names match
// whatever their case. StrictDeleteMatching runs in a directory where k.txt was never stored, so
// it proves admission, not the removal of a file.
INSTANTIATE_TEST_SUITE_P(
    Cases, Signing,
    ::testing::Values(
        SignCase{"PlainUploadAsToday", false, "upload", "", 200, "\"key\":\"k.txt\""},
        SignCase{"PlainMatching", false, "upload",
                 member("Expires", kFresh, false) + member("Action", "upload"), 200, "k.txt"},
        SignCase{"PlainExpired", false, "upload", member("Expires", kExpired, false), 403,
                 "signature expired"},
        SignCase{"PlainOtherAction", false, "upload", member("Action", "delete"), 403,
                 "signature is for another action"},
        SignCase{"PlainFarAheadIsNoLimit", false, "upload", member("Expires", kTooFar, false), 200,
                 "k.txt"},
        SignCase{"PlainBodyMismatch", false, "delete", member("BodySha256", std::string(64, 'a')),
                 403, "body does not match signature"},
        SignCase{"StrictNoMembers", true, "upload", "", 403, "options lack Expires"},
        SignCase{"StrictNoAction", true, "upload", member("Expires", kFresh, false), 403,
                 "options lack Action"},
        SignCase{"StrictMatching", true, "upload",
                 member("Expires", kFresh, false) + member("action", "upload"), 200, "k.txt"},
        SignCase{"StrictExpired", true, "upload",
                 member("Expires", kExpired, false) + member("Action", "upload"), 403,
                 "signature expired"},
        SignCase{"StrictTooFar", true, "upload",
                 member("Expires", kTooFar, false) + member("Action", "upload"), 403,
                 "Expires too far ahead: at most 604800 seconds from now"},
        SignCase{"StrictCompleteAdmitted", true, "complete",
                 member("Expires", kFresh, false) + member("Action", "complete"), 404,
                 "UploadId not found"},
        SignCase{"StrictCompleteWithUploadGrant", true, "complete",
                 member("Expires", kFresh, false) + member("Action", "upload"), 403,
                 "signature is for another action; this route's action is complete"},
        SignCase{"StrictDeleteWithoutBodyHash", true, "delete",
                 member("Expires", kFresh, false) + member("Action", "delete"), 403,
                 "options lack BodySha256"},
        SignCase{"StrictDeleteMatching", true, "delete",
                 member("Expires", kFresh, false) + member("Action", "delete") + kBodyHash, 200,
                 "\"failed\""},
        SignCase{"StrictDeleteOtherBody", true, "delete",
                 member("Expires", kFresh, false) + member("Action", "delete") +
                     member("BodySha256", sha256Hex("{}")),
                 403, "body does not match signature"},
        SignCase{"ExpiresMustBeAnInteger", false, "upload", member("Expires", "soon"), 403,
                 "invalid options JSON: cannot use string"}),
    [](const auto& info) { return info.param.name; });

// A query copied from the log of an upload, replayed to delete another file, in strict mode.
TEST(SigningReplay, AnUploadGrantDeletesNothing) {
  TempDir dir;
  Config config = testConfig(dir.path());
  config.Signing.Strict = true;
  TestServer server(config);
  writeFile(dir / "docs/keep.jpg", "kept");
  std::string grant = R"({"Key":"photos/cat.jpg","Expires":)" + kFresh + R"(,"Action":"upload"})";
  // The grant has to work for its own action first; otherwise the refusal below could come from a
  // bad signature or an expired time.
  EXPECT_EQ(send(server.port(), "test-key", "upload", grant).status, 200);
  // The file to delete is named in the body, which this grant does not cover, so the Key in the
  // options would not protect docs/keep.jpg.
  auto replay = send(server.port(), "test-key", "delete", grant, R"({"keys":["docs/keep.jpg"]})");
  // The grant lacks BodySha256 as well, so this message also fixes the order of the checks: the
  // action is compared before the body hash is asked for.
  EXPECT_EQ(replay.body,
            R"({"code":403,"message":"signature is for another action; this route's action is )"
            R"(delete"})");
  EXPECT_EQ(readFile(dir / "docs/keep.jpg"), "kept");
}

// Signatures under a previous key are accepted while it is listed, and only then.
TEST(SigningRotation, PreviousKeysWhileListed) {
  TempDir dir;
  Config config = testConfig(dir.path());
  config.Signing.PreviousKeys = {"old-key"};
  {
    // The block ends the first server before the list is changed and a second one starts on the
    // same directory.
    TestServer server(config);
    EXPECT_EQ(send(server.port(), "old-key", "upload", R"({"Key":"a.txt"})").status, 200);
    EXPECT_EQ(send(server.port(), "test-key", "upload", R"({"Key":"b.txt"})").status, 200);
    EXPECT_EQ(send(server.port(), "other", "upload", R"({"Key":"c.txt"})").body,
              R"({"code":403,"message":"invalid signature"})");
  }
  config.Signing.PreviousKeys.clear();
  TestServer server(config);
  // Same key and options as the upload accepted above; only the list differs.
  EXPECT_EQ(send(server.port(), "old-key", "upload", R"({"Key":"a.txt"})").body,
            R"({"code":403,"message":"invalid signature"})");
}

// With a private chunk area, no key reaches another upload's parts.
TEST(PrivateChunkArea, KeysNamingTheAreaAreRefused) {
  TempDir dir;
  Config config = testConfig(dir.path());
  config.Upload.PrivateChunkArea = true;
  TestServer server(config);
  writeFile(dir / ".chunks/u/part_1", "part");
  // Three spellings of one area: plain, behind "./" and behind a leading slash. Comparing just the
  // start of the raw key would miss the last two.
  for (const std::string key : {".chunks/u/part_1", "./.chunks/u/part_1", "/.chunks/x"}) {
    auto put = send(server.port(), "test-key", "upload", R"({"Key":")" + key + R"("})");
    EXPECT_EQ(put.body, R"({"code":400,"message":"key names the chunk area"})") << key;
  }
  // The options name no key, so the check must also reach the keys listed in the body.
  auto removed =
      send(server.port(), "test-key", "delete", "{}", R"({"keys":[".chunks/u/part_1"]})");
  EXPECT_NE(removed.body.find("key names the chunk area"), std::string::npos) << removed.body;
  EXPECT_EQ(readFile(dir / ".chunks/u/part_1"), "part");
  // Without the leading dot it is an ordinary directory name and must stay usable.
  EXPECT_EQ(send(server.port(), "test-key", "upload", R"({"Key":"chunks/ok.txt"})").status, 200);
}

// The request log of a server with logSignatures off while `requests` runs against its port.
std::string requestLogWithMaskedSignatures(const std::function<void(int port)>& requests) {
  TempDir dir;
  Config config = testConfig(dir.path());
  config.Server.LogSignatures = false;
  std::string log_path = dir / "access.log";
  int fd = ::open(log_path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  // EXPECT rather than ASSERT, since gtest's fatal assertions work only in functions returning
  // void.
  EXPECT_GE(fd, 0);
  {
    // The server must be gone before its log descriptor is closed and the file read, hence the
    // inner block.
    TestServer server(config, {}, fd);
    requests(server.port());
  }
  ::close(fd);
  return readFile(log_path);
}

// With logSignatures off, the request log shows 8 characters of each signature, ours and the
// X-Amz-Signature of S3 clients.
TEST(RequestLogSignatures, ShortenedWhenAsked) {
  const std::string presigned(64, 'e');  // an S3 client's presigned URL signs the same way
  std::string log = requestLogWithMaskedSignatures([&](int port) {
    EXPECT_EQ(send(port, "test-key", "upload", R"({"Key":"a.txt"})").status, 200);
    // The answer is ignored; the request is made only for the line it leaves in the log.
    request(port, "GET", "/health?X-Amz-Date=20261217T000000Z&X-Amz-Signature=" + presigned);
  });
  EXPECT_EQ(log.find(presigned), std::string::npos) << log;
  EXPECT_NE(log.find("X-Amz-Signature=eeeeeeee\u2026"), std::string::npos) << log;
  // Computed again from the key and options sent above, to know which text must be absent from the
  // log.
  std::string signature = hmacSha256Hex("test-key", R"({"Key":"a.txt"})");
  EXPECT_EQ(log.find(signature), std::string::npos) << log;
  // Matching up to "&options=" shows that just the value is cut, after 8 characters and an
  // ellipsis, and the rest of the query is kept.
  EXPECT_NE(log.find("signature=" + signature.substr(0, 8) + "\u2026&options="), std::string::npos)
      << log;
}

// Keys and upload ids are the client's text: in the process log they stay inside their line, every
// control character escaped, so that no line begins with text the client chose.
TEST(ProcessLog, NoLineBeginsWithClientText) {
  TempDir dir;
  std::string log_path = dir / "process.log";
  int fd = ::open(log_path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // The descriptor is shared by the whole process, so it is set before the server starts and put
  // back to stderr after the server ends, before the file is closed.
  setProcessLogFd(fd);
  {
    TestServer server(testConfig(dir.path()));
    // In a raw string \n stays two characters, a JSON escape; the server decodes it into a real
    // line break inside the key.
    EXPECT_EQ(send(server.port(), "test-key", "upload",
                   R"({"Key":"a.txt\n2026/01/01 00:00:00 )"
                   R"(deleted: important.db"})")
                  .status,
              200);
    // The decoded id holds an escape character and a carriage return, which could clear a terminal
    // or overwrite a line. PartNumber makes this a chunk upload, which logs the id.
    EXPECT_EQ(send(server.port(), "test-key", "upload",
                   R"({"Key":"k","UploadId":"u\u001b[2J\r","PartNumber":1})")
                  .status,
              200);
    EXPECT_EQ(send(server.port(), "test-key", "delete", "{}",
                   R"({"keys":["a.txt\n2026/01/01 00:00:00 deleted: important.db"]})")
                  .status,
              200);
  }
  setProcessLogFd(2);
  ::close(fd);
  std::string log = readFile(log_path);
  std::istringstream lines(log);
  std::string line;
  const std::regex stamped(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*)");
  // The stamp pattern alone is not enough: the forged text after the line break looks like a
  // stamped line itself. Three requests must give exactly three lines; one break let through would
  // make four.
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_TRUE(std::regex_match(line, stamped)) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  }
  EXPECT_EQ(count, 3) << log;
  // The doubled backslash stands for a visible backslash and n in the log, so the whole key stays
  // on one line.
  EXPECT_NE(log.find(" uploaded single file: a.txt\\n2026/01/01 00:00:00 deleted: important.db "
                     "(4 bytes)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" chunk u\\x1b[2J\\r part_1: 4 bytes\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" deleted: a.txt\\n2026/01/01 00:00:00 deleted: important.db\n"),
            std::string::npos)
      << log;
}

// The parameter's name is read as the query parser reads it: an escaped name is the signature
// all the same, and is shortened all the same.
TEST(RequestLogSignatures, ShortenedUnderAnEscapedName) {
  std::string options = R"({"Key":"b.txt"})";
  std::string signature = hmacSha256Hex("test-key", options);
  std::string log = requestLogWithMaskedSignatures([&](int port) {
    // %6E is "n" and %73 is "s", so both names decode to "signature". The target is built by hand
    // because send offers no way to choose the name's spelling.
    for (const char* name : {"sig%6Eature", "%73ignature"}) {
      std::string target =
          std::string("/upload?") + name + "=" + signature + "&options=" + percentEncode(options);
      // Success shows that the server took the escaped name as the signature, so what is logged
      // here is a working grant.
      EXPECT_EQ(request(port, "PUT", target, "x").status, 200) << name;
    }
  });
  EXPECT_EQ(log.find(signature), std::string::npos) << log;
  // The name is logged as the client spelled it; only its value is shortened.
  EXPECT_NE(log.find("sig%6Eature=" + signature.substr(0, 8) + "\u2026&"), std::string::npos)
      << log;
  EXPECT_NE(log.find("%73ignature=" + signature.substr(0, 8) + "\u2026&"), std::string::npos)
      << log;
}

}  // namespace
}  // namespace ferrobin
