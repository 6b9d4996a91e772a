#pragma once

#include <algorithm>
#include <cstdint>

namespace ferrobin::cli {

// How a file of `size` bytes is cut into parts of `part_size` bytes: numbered from 1, each
// `part_size` long but the last, which holds the rest.
struct PartPlan {
  uint64_t size = 0;
  uint64_t part_size = 1;

  int64_t count() const { return static_cast<int64_t>((size + part_size - 1) / part_size); }
  uint64_t offset(int64_t part) const { return static_cast<uint64_t>(part - 1) * part_size; }
  uint64_t length(int64_t part) const { return std::min<uint64_t>(part_size, size - offset(part)); }
};

}  // namespace ferrobin::cli
