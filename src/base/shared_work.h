#pragma once

// Work of many independent items shared between the calling thread and a few threads started for
// it: for blocking calls that each wait on the file system (a page of a listing takes a thousand
// files' digests), which one thread would make one after another.

#include <cstddef>
#include <functional>

namespace ferrobin {

// Calls `work(i)` for each i in [0, count): on this thread and, when there are at least
// `per_thread` items for each, on up to `threads` - 1 others, each taking the next item not yet
// taken. Returns once every call returned. Without a thread to start, all run here.
void shareWork(size_t count, unsigned threads, size_t per_thread,
               const std::function<void(size_t)>& work);

}  // namespace ferrobin
