#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferrobin {

// The query parameters of one request.
class QueryParams {
 public:
  // Parses a raw query: more than 10,000 pieces parses nothing; a piece holding ";" or a "%"
  // without two hex digits is dropped whole; empty pieces are skipped; "+" is a blank.
  static QueryParams parse(std::string_view raw_query);

  // The value of the first kept piece with this exact name.
  std::optional<std::string_view> get(std::string_view name) const;

  size_t size() const { return pairs_.size(); }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

}  // namespace ferrobin
