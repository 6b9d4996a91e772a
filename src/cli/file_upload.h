#pragma once

// A put of a regular file: within one part a single upload, larger as parts sent in parallel and
// then completed; resumable from its journal and the service's list of the parts it holds.

#include <cstdint>

#include "cli/commands.h"
#include "cli/digests.h"

namespace ferrobin::cli {

// A stream's part size, unless one is given.
inline constexpr uint64_t kStreamPartSize = 16u << 20;

// The part size of a put of `src` when none is given: the one of the put of this file under this
// key that its journal says was interrupted (so that it goes on), else autoPartSize.
uint64_t partSizeFor(const PutRequest& req, const PutSource& src);

// An eighth of `size` in whole MiB, at least 16 MiB and at most 64 MiB: a file of up to 512 MiB
// goes in at most 8 parts, all sent at once at --parallel 8 (each round of parts costs a round
// trip on a long link), and a larger one in parts of 64 MiB.
uint64_t autoPartSize(uint64_t size);

// A file within one part: one single upload.
int putWhole(const Settings& s, const PutRequest& req, const PutSource& src, bool tty);

// A parted upload: the missing parts, then the completion; resumable.
int putParts(const Settings& s, const PutRequest& req, const PutSource& src, bool tty);

// put --abort: removes what an interrupted put of this file left on the service.
int abortPut(const Settings& s, const PutRequest& req, const PutSource& src);

}  // namespace ferrobin::cli
