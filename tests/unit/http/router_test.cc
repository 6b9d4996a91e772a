#include "http/router.h"

#include <gtest/gtest.h>

#include "support/fake_exchange.h"

namespace ferrobin {
namespace {

using testing::FakeExchange;
using testing::runTask;

Task<void> answerOk(Exchange& ex) { co_await ex.send(200, "text/plain", "ok"); }
Task<void> answerNothing(Exchange& ex) {
  ex.setStatus(202);
  co_return;
}

struct RouteCase {
  const char* name;
  std::string method, target;
  int status;
  std::string location = "";
};
std::ostream& operator<<(std::ostream& os, const RouteCase& c) { return os << c.name; }

class Dispatch : public ::testing::TestWithParam<RouteCase> {};

TEST_P(Dispatch, Answers) {
  Router router;
  router.add("GET", "/health", answerOk);
  router.add("PUT", "/upload", answerOk);
  router.add("POST", "/upload/complete", answerOk);
  FakeExchange ex(GetParam().method, GetParam().target);
  runTask(router.dispatch(ex));
  EXPECT_EQ(ex.sent_status, GetParam().status);
  EXPECT_EQ(ex.sends_, 1);
  std::string location;
  for (const auto& h : ex.responseHeaders()) {
    if (h.name == "Location") location = h.value;
  }
  EXPECT_EQ(location, GetParam().location);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Dispatch,
    ::testing::Values(RouteCase{"Route", "GET", "/health", 200},
                      RouteCase{"QueryIgnored", "GET", "/health?x=1", 200},
                      RouteCase{"HeadIs404", "HEAD", "/health", 404},
                      RouteCase{"OptionsIs404", "OPTIONS", "/health", 404},
                      RouteCase{"OtherMethodIs404Not405", "GET", "/upload", 404},
                      RouteCase{"CaseMatters", "GET", "/Health", 404},
                      RouteCase{"DoubledSlashNotCleaned", "POST", "/upload//complete", 404},
                      RouteCase{"GetRedirect", "GET", "/health/", 301, "/health"},
                      RouteCase{"PutRedirectKeepsQuery", "PUT", "/upload/?a=1&b", 307,
                                "/upload?a=1&b"},
                      RouteCase{"TwoSlashesNoRedirect", "GET", "/health//", 404},
                      RouteCase{"RootNoRedirect", "GET", "/", 404}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Dispatch, NotFoundBodyAndRedirectBody) {
  Router router;
  router.add("GET", "/health", answerOk);
  FakeExchange missing("GET", "/nope");
  runTask(router.dispatch(missing));
  EXPECT_EQ(missing.sent_type, "text/plain");
  EXPECT_EQ(missing.sent_body, "404 page not found");
  FakeExchange get("GET", "/health/");
  runTask(router.dispatch(get));
  EXPECT_EQ(get.sent_type, "text/html; charset=utf-8");
  EXPECT_EQ(get.sent_body, "<a href=\"/health\">Moved Permanently</a>.\n\n");
}

TEST(Dispatch, SilentHandlerGetsEmptyAnswerWithItsStatus) {
  Router router;
  router.add("GET", "/x", answerNothing);
  FakeExchange ex("GET", "/x");
  runTask(router.dispatch(ex));
  EXPECT_EQ(ex.sent_status, 202);
  EXPECT_EQ(ex.sent_body, "");
}

Task<void> tagging(Exchange& ex, const Handler& next) {
  ex.attachError("outer");
  co_await next(ex);
  ex.attachError("after:" + std::to_string(ex.status()));
}

TEST(Dispatch, MiddlewareWrapsRoutesAndNotFoundButNotRedirects) {
  Router router;
  router.use(tagging);
  router.add("GET", "/health", answerOk);
  FakeExchange route("GET", "/health");
  runTask(router.dispatch(route));
  EXPECT_EQ(route.errors(), (std::vector<std::string>{"outer", "after:200"}));
  FakeExchange missing("GET", "/x");
  runTask(router.dispatch(missing));
  EXPECT_EQ(missing.errors(), (std::vector<std::string>{"outer", "after:404"}));
  FakeExchange redirected("GET", "/health/");
  runTask(router.dispatch(redirected));
  EXPECT_TRUE(redirected.errors().empty());
}

struct LocationCase {
  std::string prefix, query, expected;
};
std::ostream& operator<<(std::ostream& os, const LocationCase& c) { return os << c.prefix; }
class RedirectLocation : public ::testing::TestWithParam<LocationCase> {};
TEST_P(RedirectLocation, Builds) {
  EXPECT_EQ(redirectLocation("/upload", GetParam().prefix, GetParam().query), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(Cases, RedirectLocation,
                         ::testing::Values(LocationCase{"", "", "/upload"},
                                           LocationCase{"/api", "", "/api/upload"},
                                           LocationCase{"/api/", "a=1", "/api/upload?a=1"},
                                           LocationCase{".", "", "/upload"},
                                           LocationCase{"//evil.com/x", "", "/evilcom/x/upload"},
                                           LocationCase{"/a/../b<script>", "", "/bscript/upload"},
                                           LocationCase{"https://evil", "", "https/evil/upload"},
                                           LocationCase{"", "k=\xc3\xa9", "/upload?k=\xc3\xa9"}));

}  // namespace
}  // namespace ferrobin
