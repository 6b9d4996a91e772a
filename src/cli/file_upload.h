#pragma once

// A put of a regular file: within one part a single upload, larger as parts sent in parallel and
// then completed; resumable from its journal and the service's list of the parts it holds.

#include <cstdint>

#include "cli/commands.h"
#include "cli/digests.h"

namespace ferrobin::cli {

// A file within one part: one single upload.
int putWhole(const Settings& s, const PutRequest& req, const PutSource& src, bool tty);

// A parted upload: the missing parts, then the completion; resumable.
int putParts(const Settings& s, const PutRequest& req, const PutSource& src, bool tty);

// put --abort: removes what an interrupted put of this file left on the service.
int abortPut(const Settings& s, const PutRequest& req, const PutSource& src);

}  // namespace ferrobin::cli
