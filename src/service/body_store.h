#pragma once

#include <cstdint>
#include <string>

#include "http/exchange.h"

namespace ferrobin {

// What a stored body is for: a file kept under its key, or a part read back by a merge soon and
// deleted then.
enum class BodyUse { kKept, kPart };

// Streams the request body into a new file for `target`, after creating its parent directories,
// and returns the bytes stored. At most `limit` + 1 bytes are read when `limit` is set (none when
// it is negative); more than `limit` bytes give an error of kind EFBIG and nothing is stored.
// Only a complete body replaces the target. Temporary names live in `temp_area`.
Task<Result<uint64_t>> storeBody(Exchange& exchange, std::string target, std::string directory,
                                 std::string temp_area, bool limited, int64_t limit, BodyUse use);

}  // namespace ferrobin
