#pragma once

// What a put tells when it is done.

#include <cstdint>
#include <string>

#include "cli/commands.h"

namespace ferrobin::cli {

// What a put stored.
struct Stored {
  uint64_t size = 0;
  int64_t parts = 1;
  std::string upload_id = {};  // a parted upload's
  std::string sha256 = {};     // the whole file's checksum, as the service checked it
  std::string crc32c = {};
};

// Tells what a put stored: with --json one object on standard output; else, unless quiet, a
// closing line on standard error (after the progress bar, on a terminal), "stored KEY (SIZE,
// CHECKSUM) in T", whose rate counts only the bytes sent in this run.
void reportStored(const Settings& s, const PutRequest& req, const Stored& stored, uint64_t sent,
                  double seconds);

// Reports that the file or stream could not be read; the exit status for it.
int unreadable(const PutRequest& req);

}  // namespace ferrobin::cli
