#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace ferrobin {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// One pass over the chunk area of `dir` (as configured, not made absolute): lists it, takes the
// cut-off (now minus `ttl_seconds`) once after listing, and removes every first-level directory
// whose newest modification time anywhere in its tree is strictly before the cut-off, logging
// "cleaning stale chunks: %s". Plain files are never touched; an unlistable area is skipped
// silently; removal failures are ignored. A time to live beyond what a signed 64-bit count of
// nanoseconds holds means "never stale". Returns the number of directories removed.
int cleanStaleChunksOnce(const std::string& dir, int64_t ttl_seconds, const WallClock& now);

// Stops every pass, now and later, between two directories: waits for the directory being
// removed, if any, and begins no other. For the process's end.
void stopChunkCleaner();

// Starts the hourly cleaner on a thread of its own for the life of the process: the first pass
// one `period` (an hour) after the start, then every period; passes never overlap and missed
// ticks are dropped.
void startChunkCleaner(std::string dir, int64_t ttl_seconds,
                       std::chrono::seconds period = std::chrono::hours(1));

}  // namespace ferrobin
