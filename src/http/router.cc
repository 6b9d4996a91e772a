/*
 * Finds the handler for a request's exact method and path and runs it inside the middlewares. The
 * chains are built while routes are added, so dispatch only looks one up and awaits it; a path
 * that matches no route gets a redirect or the not-found chain.
 */
#include "http/router.h"

#include "base/path_syntax.h"
#include "base/percent.h"
#include "base/text.h"

namespace ferrobin {
namespace {

constexpr std::string_view kNotFoundBody = "404 page not found";

// Runs innermost in the not-found chain. If a middleware changed the status, this sends nothing
// and dispatch answers with that status and an empty body.
Task<void> answerNotFound(Exchange& ex) {
  if (!ex.headerSent() && ex.status() == 404) {
    co_await ex.send(404, "text/plain", std::string(kNotFoundBody));
  }
}

}  // namespace

std::string redirectLocation(std::string_view target_path, std::string_view forwarded_prefix,
                             std::string_view raw_query) {
  std::string path(target_path);
  if (!forwarded_prefix.empty()) {
    std::string prefix = SlashPath::clean(forwarded_prefix);
    if (prefix != ".") {
      std::string kept;
      for (char c : prefix) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '/';
        if (!ok) continue;
        // Dropped characters can bring two slashes together: "/a/_/b" is kept as "/a/b".
        if (c == '/' && !kept.empty() && kept.back() == '/') continue;
        kept += c;
      }
      path = kept + "/" + path;
    }
  }
  std::string location = SlashPath::clean(path);
  // Added after the cleaning, so slashes and dots in the query stay as sent.
  if (!raw_query.empty()) {
    location += '?';
    location += raw_query;
  }
  return location;
}

Router::Router() { not_found_ = answerNotFound; }

void Router::use(Middleware middleware) {
  middlewares_.push_back(std::move(middleware));
  // Rebuilt from the bare answer so that each middleware wraps it once. This also replaces a
  // handler set by fallback(), hence the required order.
  not_found_ = wrap(answerNotFound);
}

Handler Router::wrap(Handler handler) const {
  // Wraps from the last added to the first: with A then B, the result is A(B(handler)).
  for (auto it = middlewares_.rbegin(); it != middlewares_.rend(); ++it) {
    // Not a coroutine: it hands the middleware a reference to `inner`, which lives inside the
    // router's table for as long as the router.
    handler = [m = *it, inner = std::move(handler)](Exchange& ex) { return m(ex, inner); };
  }
  return handler;
}

void Router::add(const std::string& method, const std::string& path, Handler handler) {
  routes_[method][path] = wrap(std::move(handler));
}

Task<void> Router::dispatch(Exchange& ex) const {
  const Handler* route = nullptr;
  bool redirect_found = false;
  if (auto m = routes_.find(ex.method()); m != routes_.end()) {
    if (auto r = m->second.find(ex.path()); r != m->second.end()) {
      route = &r->second;
    } else if (redirect_trailing_slashes_ && ex.method() != "CONNECT" && ex.path() != "/" &&
               ex.path().size() > 1 && ex.path().back() == '/') {
      std::string_view trimmed = ex.path().substr(0, ex.path().size() - 1);
      // Only routes of the same method count, and only one slash is removed, so "/upload//" finds
      // nothing.
      redirect_found = m->second.find(trimmed) != m->second.end();
    }
  }
  if (route) {
    co_await (*route)(ex);
  } else if (redirect_found) {
    // Runs outside the middlewares, so a logger added with use() does not see redirects.
    co_await redirect(ex);
    co_return;
  } else {
    if (!fallback_) ex.setStatus(404);
    co_await not_found_(ex);
  }
  if (!ex.headerSent()) co_await ex.send(ex.status(), "", "");
}

Task<void> Router::redirect(Exchange& ex) const {
  std::string_view path = ex.path();
  std::string location = redirectLocation(path.substr(0, path.size() - 1),
                                          ex.header("X-Forwarded-Prefix"), ex.rawQuery());
  bool get = ex.method() == "GET";
  // 307 makes the client repeat the method and body; after a 301 many clients turn a POST into a
  // GET.
  int status = get ? 301 : 307;
  ex.setStatus(status);
  std::string body, content_type;
  if (get) {
    content_type = "text/html; charset=utf-8";
    body = "<a href=\"" + markupEscape(location) + "\">Moved Permanently</a>.\n\n";
  }
  ex.addResponseHeader("Location", percentEncode(location, Keep::kAscii));
  co_await ex.send(status, std::move(content_type), std::move(body));
}

}  // namespace ferrobin
