// Cross-origin requests end to end: preflights and simple requests with CORS on and off.
#include <gtest/gtest.h>

#include "base/metrics.h"
#include "http/request_metrics.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace ferrobin {
namespace {

using namespace ferrobin::testing;

// One row is one request and the answer expected for it. The strings are never null: the test
// dereferences origin and allow_origin to see whether they are empty, so a header that is not
// wanted is written as "".
struct CorsCase {
  const char* name;
  bool on;
  const char* method;
  const char* path;
  const char* origin;  // empty: no Origin header
  int status;
  const char* allow_origin;   // expected Access-Control-Allow-Origin, empty: none
  const char* allow_methods;  // expected Access-Control-Allow-Methods, empty: none
};

// Every row is sent with Access-Control-Request-Method: PUT, yet /upload/complete expects POST, so
// the methods listed must follow from the path and not from what the client asked for. The origin
// is judged apart from the route: /elsewhere expects 404 but still names the allowed origin.
const CorsCase kCases[] = {
    {"PreflightToUpload", true, "OPTIONS", "/upload", "https://app.example", 204,
     "https://app.example", "PUT"},
    {"PreflightToComplete", true, "OPTIONS", "/upload/complete", "https://app.example", 204,
     "https://app.example", "POST"},
    {"PreflightToDelete", true, "OPTIONS", "/upload/delete", "https://app.example", 204,
     "https://app.example", "POST"},
    {"PreflightFromAnotherOrigin", true, "OPTIONS", "/upload", "https://evil.example", 404, "", ""},
    {"PreflightWithoutOrigin", true, "OPTIONS", "/upload", "", 404, "", ""},
    {"PreflightToANonRoute", true, "OPTIONS", "/elsewhere", "https://app.example", 404,
     "https://app.example", ""},
    {"SimpleRequestAllowed", true, "GET", "/health", "https://app.example", 200,
     "https://app.example", ""},
    {"SimpleRequestFromAnotherOrigin", true, "GET", "/health", "https://evil.example", 200, "", ""},
    {"OffPreflight", false, "OPTIONS", "/upload", "https://app.example", 404, "", ""},
    {"OffSimpleRequest", false, "GET", "/health", "https://app.example", 200, "", ""},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CorsCase; without it a failure would print the struct's raw bytes.
void PrintTo(const CorsCase& c, std::ostream* os) { *os << c.name; }

class Cors : public ::testing::TestWithParam<CorsCase> {};

TEST_P(Cors, AnswersAsConfigured) {
  const CorsCase& c = GetParam();
  // Declared before the server so that it is destroyed after it, and the directory outlives
  // whatever the server still does while stopping.
  TempDir dir;
  Config config = testConfig(dir.path());
  if (c.on) config.Server.Cors = {.AllowedOrigins = {"https://app.example"}, .MaxAge = 600};
  TestServer server(config);
  std::vector<std::string> headers;
  if (*c.origin) headers.push_back(std::string("Origin: ") + c.origin);
  headers.push_back("Access-Control-Request-Method: PUT");
  auto r = request(server.port(), c.method, c.path, "", headers);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), c.allow_origin);
  EXPECT_EQ(r.header("Access-Control-Allow-Methods"), c.allow_methods);
  EXPECT_EQ(r.header("Vary"), *c.allow_origin ? "Origin" : "");
  EXPECT_EQ(r.header("Access-Control-Allow-Credentials"), "");
  // Only accepted preflights get here; 600 is the MaxAge set above.
  if (c.status == 204) {
    EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "Content-Type");
    EXPECT_EQ(r.header("Access-Control-Max-Age"), "600");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("Content-Length"), "");  // none on a 204
  }
}

// The row's name becomes the end of the test name, as in
// Cases/Cors.AnswersAsConfigured/OffPreflight, so names must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Cors, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// "*" allows any origin, echoed back; a signed upload from it carries the header too.
TEST(CorsAnyOrigin, EchoesTheOriginOnEveryAnswer) {
  TempDir dir;
  Config config = testConfig(dir.path());
  config.Server.Cors = {.AllowedOrigins = {"*"}, .MaxAge = 60};
  TestServer server(config);
  auto put =
      request(server.port(), "PUT", "/upload?" + signedQuery("test-key", R"({"Key":"cors.txt"})"),
              "hi", {"Origin: http://127.0.0.1:8080"});
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.header("Access-Control-Allow-Origin"), "http://127.0.0.1:8080");
  // Unlike the table's requests, this one sends no Access-Control-Request-Method and still expects
  // 204.
  auto preflight =
      request(server.port(), "OPTIONS", "/upload/parts", "", {"Origin: http://127.0.0.1:8080"});
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.header("Access-Control-Allow-Methods"), "GET");
  EXPECT_EQ(preflight.header("Access-Control-Max-Age"), "60");
}

// Preflights are counted under a route label of their own, not among the 404s of "none".
TEST(CorsMetrics, PreflightsHaveTheirOwnRouteLabel) {
  // Metrics are shared by the whole process and another test may have started them already, hence
  // the check. They must be on before count reads the page.
  if (!metrics::on()) metrics::start(routeLabels(), {});
  // Reads one sample from the metrics page text. The leading newline ties the match to the start
  // of a line, and the closing brace demands the full label set in this order. A series not yet on
  // the page counts as 0.
  auto count = [](const std::string& labels) {
    std::string page = metrics::page();
    std::string line = "\nferrobin_requests_total{" + labels + "} ";
    size_t at = page.find(line);
    return at == std::string::npos ? 0.0 : std::stod(page.substr(at + line.size()));
  };
  // Earlier tests in the same process may have raised these counters, so only the difference is
  // checked: 3 before must be 4 after.
  const double before = count(R"(route="preflight",status="204")");
  const double none_before = count(R"(route="none",status="204")");
  TempDir dir;
  Config config = testConfig(dir.path());
  config.Server.Cors = {.AllowedOrigins = {"*"}, .MaxAge = 60};
  TestServer server(config);
  EXPECT_EQ(request(server.port(), "OPTIONS", "/upload", "", {"Origin: http://a.example"}).status,
            204);
  EXPECT_EQ(count(R"(route="preflight",status="204")"), before + 1);
  EXPECT_EQ(count(R"(route="none",status="204")"), none_before);
}

}  // namespace
}  // namespace ferrobin
