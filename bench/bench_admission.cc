// Admission costs: HMAC over a typical options text, the JSON reader on 4 KiB, and a whole
// admission (query parsing, signature, options, extension and id checks, path resolution).
#include <benchmark/benchmark.h>

#include "admission/json_reader.h"
#include "admission/name_rules.h"
#include "admission/signature.h"
#include "http/query.h"

using namespace ferrobin;

namespace {

const std::string kOptions = R"({"Key":"photos/2024/cat.jpg","PartNumber":3,"UploadId":"u-42"})";

void BM_VerifySignature60(benchmark::State& state) {
  std::string options = kOptions.substr(0, 60);
  // The query is signed and parsed once, before the loop, so the timing covers verifySignature
  // alone.
  std::string query = signedQuery("secret", options);
  auto params = QueryParams::parse(query);
  for (auto _ : state) benchmark::DoNotOptimize(verifySignature(params, "secret"));
}
BENCHMARK(BM_VerifySignature60);

void BM_DecodeOptions4K(benchmark::State& state) {
  // The text is 4043 bytes: 8 before the 4000 letters of the key and 35 after them.
  std::string text =
      R"({"Key":")" + std::string(4000, 'k') + R"(","PartNumber":12,"UploadId":"abc"})";
  for (auto _ : state) benchmark::DoNotOptimize(decodeOptions(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_DecodeOptions4K);

void BM_WholeAdmission(benchmark::State& state) {
  std::string query = signedQuery("secret", kOptions);
  std::vector<std::string> allowed = {"jpg", "png"};
  for (auto _ : state) {
    // Parsing is timed here along with the checks, while signing, done once above, is not.
    auto params = QueryParams::parse(query);
    auto options = verifySignature(params, "secret");
    // The options are dereferenced without a check, so the secret given to verifySignature must
    // stay the one that signed the query.
    benchmark::DoNotOptimize(validateFormat(options->Key, allowed));
    benchmark::DoNotOptimize(validateUploadId(options->UploadId));
    benchmark::DoNotOptimize(safePath("/srv/uploads", options->Key));
  }
}
BENCHMARK(BM_WholeAdmission);

// The same admission with strict signing: Expires and Action checked, one previous key listed.
void BM_WholeStrictAdmission(benchmark::State& state) {
  // A fixed clock: Expires below is 1800000600, 600 seconds later, so the signed options do not
  // run out however long the loop takes.
  const int64_t now = 1'800'000'000;
  std::string options =
      R"({"Key":"photos/2024/cat.jpg","PartNumber":3,"UploadId":"u-42","Expires":1800000600,)"
      R"("Action":"upload"})";
  std::string query = signedQuery("secret", options);
  std::vector<std::string> previous = {"old-secret"};
  // The policy keeps a pointer to previous, so that vector must outlive it. The query is signed
  // with the current key, not with old-secret.
  SigningPolicy policy{.api_key = "secret", .previous_keys = &previous, .strict = true};
  std::vector<std::string> allowed = {"jpg", "png"};
  for (auto _ : state) {
    auto params = QueryParams::parse(query);
    // The action passed here must match the signed Action, since the result is used below without
    // a check.
    auto admitted = admitSigned(params, policy, "upload", now);
    benchmark::DoNotOptimize(validateFormat(admitted->Key, allowed));
    benchmark::DoNotOptimize(validateUploadId(admitted->UploadId));
    benchmark::DoNotOptimize(safePath("/srv/uploads", admitted->Key));
  }
}
BENCHMARK(BM_WholeStrictAdmission);

}  // namespace

BENCHMARK_MAIN();
