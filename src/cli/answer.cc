/*
 * Turns a server's answer into something the client can print or look up. A body goes through
 * parseAnswer, and memberOf and memberText then read members from the result without throwing on a
 * wrong type; plainText handles a body that is no JSON.
 */
#include "cli/answer.h"

// Boost.JSON is compiled into the client here, once (header-only form).
#include <boost/json/src.hpp>

namespace ferrobin::cli {

boost::json::value parseAnswer(std::string_view body) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  return ec ? boost::json::value() : v;
}

const boost::json::value* memberOf(const boost::json::value& v, std::string_view name) {
  const auto* object = v.if_object();
  return object ? object->if_contains(name) : nullptr;
}

std::string plainText(std::string_view body) {
  std::string_view text = body;
  if (size_t open = body.find("<title>"); open != std::string_view::npos) {
    size_t close = body.find("</title>", open);
    // Skips the 7 bytes of "<title>"; without a closing tag the whole body is used.
    if (close != std::string_view::npos) text = body.substr(open + 7, close - open - 7);
  }
  std::string line;
  bool in_tag = false;
  for (char c : text) {
    if (c == '<') in_tag = true;
    if (in_tag) {
      if (c == '>') in_tag = false;
      continue;
    }
    bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    // Drops leading blanks and all but the first of a run: "a \n b" becomes "a b".
    if (blank && (line.empty() || line.back() == ' ')) continue;
    line += blank ? ' ' : c;
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  // 157 bytes plus the three dots make 160.
  if (line.size() > 160) line = line.substr(0, 157) + "...";
  return line.empty() ? "(no message)" : line;
}

std::string memberText(const boost::json::value& v, std::string_view name) {
  const auto* member = memberOf(v, name);
  const auto* text = member ? member->if_string() : nullptr;
  return text ? std::string(text->data(), text->size()) : std::string();
}

}  // namespace ferrobin::cli
