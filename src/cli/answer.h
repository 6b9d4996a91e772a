#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

namespace ferrobin::cli {

// A server answer's JSON; null when the body is not JSON.
boost::json::value parseAnswer(std::string_view body);

// The object member `name` of `v`, or nullptr when `v` is no object or has no such member.
const boost::json::value* memberOf(const boost::json::value& v, std::string_view name);

// A body that is no JSON answer (a proxy's HTML error page, say) as one plain line: the page's
// title, or its text without tags, white space runs made one blank, at most 160 bytes.
std::string plainText(std::string_view body);

// The text of the string member `name` of `v`; empty when there is none.
std::string memberText(const boost::json::value& v, std::string_view name);

}  // namespace ferrobin::cli
