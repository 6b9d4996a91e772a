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

std::string memberText(const boost::json::value& v, std::string_view name) {
  const auto* member = memberOf(v, name);
  const auto* text = member ? member->if_string() : nullptr;
  return text ? std::string(text->data(), text->size()) : std::string();
}

}  // namespace ferrobin::cli
