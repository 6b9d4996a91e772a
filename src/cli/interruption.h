#pragma once

// Ctrl-C during a put. A file's put ends at once: running it again goes on where it stopped. A
// stream cannot be sent again, so its upload is removed first, by a thread of its own: the
// transfers under way are stopped (so that no part lands after the removal), then the upload is
// aborted. A second Ctrl-C ends the put at once.

#include <string>

#include "cli/commands.h"

namespace ferrobin::cli {

// Catches Ctrl-C for a put of a file, or of a stream (`stream`).
void catchInterrupt(const Settings& s, const PutRequest& req, bool stream);

// Sets what Ctrl-C writes when it ends the put at once.
void setInterruptText(const std::string& message);

// The id of the stream's parted upload, once it has one: what Ctrl-C removes.
void announceStreamUpload(const std::string& upload_id);

}  // namespace ferrobin::cli
