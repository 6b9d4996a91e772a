/*
 * Splits a raw query at "&" and "=" before decoding, so an escaped "%26" stays part of its value,
 * and keeps the pairs in the order sent for a linear lookup.
 */
#include "http/query.h"

#include <algorithm>

#include "base/percent.h"

namespace ferrobin {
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
    if (!percentDecode(piece.substr(0, eq), name, PlusMeans::kSpace)) continue;
    // Without "=" the whole piece is the name and the value stays empty, so "a" reads like "a=".
    if (eq != std::string_view::npos &&
        !percentDecode(piece.substr(eq + 1), value, PlusMeans::kSpace))
      continue;
    q.pairs_.emplace_back(std::move(name), std::move(value));
  }
  return q;
}

// The view points into pairs_, so it must not outlive this object.
std::optional<std::string_view> QueryParams::get(std::string_view name) const {
  for (const auto& [n, v] : pairs_) {
    if (n == name) return std::string_view(v);
  }
  return std::nullopt;
}

}  // namespace ferrobin
