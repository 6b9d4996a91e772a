#pragma once

#include "cli/commands.h"

namespace ferrobin::cli {

// A stream (standard input, a pipe, a character device) is read once: it cannot resume, and what
// was sent of it is aborted when the put fails. Within one part it goes as a single upload;
// longer, as parts of --part-size sent as they fill, at most --parallel (at least two) of them in
// memory at once.
int putStream(const Settings& s, const PutRequest& req, int fd);

}  // namespace ferrobin::cli
