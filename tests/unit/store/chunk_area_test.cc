#include "store/chunk_area.h"

#include <gtest/gtest.h>

namespace ferrobin {
namespace {

TEST(PartNumberOf, Table) {
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"part_1", 1},
      {"part_10", 10},
      {"part_01", 1},
      {"part_+7", 7},
      {"part_-3", -3},
      {"part_", 0},
      {"part_abc", 0},
      {"part_-", 0},
      {"part_+", 0},
      {"part_1x", 0},
      {"part_9223372036854775807", INT64_MAX},
      {"part_9223372036854775808", INT64_MAX},
      {"part_99999999999999999999x", INT64_MAX},
      {"part_-9223372036854775808", INT64_MIN},
      {"part_-99999999999999999999", INT64_MIN}};
  for (const auto& [name, number] : cases) EXPECT_EQ(partNumberOf(name), number) << name;
}

}  // namespace
}  // namespace ferrobin
