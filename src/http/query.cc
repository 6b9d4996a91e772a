#include "http/query.h"

#include <algorithm>

#include "base/text.h"

namespace ferrobin {
namespace {

bool unescape(std::string_view in, std::string& out) {
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

}  // namespace

QueryParams QueryParams::parse(std::string_view raw) {
  QueryParams q;
  if (std::count(raw.begin(), raw.end(), '&') + 1 > 10000) return q;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view piece = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    size_t eq = piece.find('=');
    std::string name, value;
    if (!unescape(piece.substr(0, eq), name)) continue;
    if (eq != std::string_view::npos && !unescape(piece.substr(eq + 1), value)) continue;
    q.pairs_.emplace_back(std::move(name), std::move(value));
  }
  return q;
}

std::optional<std::string_view> QueryParams::get(std::string_view name) const {
  for (const auto& [n, v] : pairs_) {
    if (n == name) return std::string_view(v);
  }
  return std::nullopt;
}

}  // namespace ferrobin
