#include "notify/notifier.h"

#include <gtest/gtest.h>

namespace ferrobin {
namespace {

TEST(Notifier, SignatureAndBodyAsReceiversReadThem) {
  // Members in the order the service's JSON writer puts them (by name), as its answers have them.
  // The MAC binds the timestamp to the body: HMAC-SHA256(secret, "<timestamp>.<body>").
  // (Secrets in turn on one thread, an empty one too: each MAC under its own.)
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(deliverySignature("notify-secret", 1797552827, R"({"id":"x"})"),
              "sha256=670105e20ec1be610e9368ea121b49d06845c717b4b6e4aa2d93ca4ee610439b");
    EXPECT_EQ(deliverySignature("another-secret", 1797552827, R"({"id":"x"})"),
              "sha256=c901df54f830bdc16efa363f48be80099e615f17f3d2a609f3df0fea444c4a30");
    EXPECT_EQ(deliverySignature("", 1797552827, R"({"id":"x"})"),
              "sha256=4e9aa746b4fe22811f30836313921d28ee5a6c020459fae968dce2409aeedfec");
  }
  NotifyEvent stored{.type = "stored",
                     .key = "a/b.txt",
                     .size = 5,
                     .upload_id = "u1",
                     .checksums = {{"sha256", "ab"}, {"crc32c", "0a0b0c0d"}},
                     .route = "POST /upload/complete",
                     .client = "127.0.0.1"};
  EXPECT_EQ(eventBody(stored, "id1", 1797552827),
            R"({"client":"127.0.0.1","crc32c":"0a0b0c0d","id":"id1","key":"a/b.txt",)"
            R"("route":"POST /upload/complete","sha256":"ab","size":5,"time":1797552827,)"
            R"("type":"stored","uploadId":"u1"})");
  EXPECT_EQ(eventBody(NotifyEvent{.type = "expired", .size = 0, .upload_id = "u2"}, "id2", 1),
            R"({"id":"id2","size":0,"time":1,"type":"expired","uploadId":"u2"})");
}

}  // namespace
}  // namespace ferrobin
