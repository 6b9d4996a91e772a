/*
 * Turns the outcome of a put into output: one JSON object or one closing line, never both, with a
 * read failure handed to reportError.
 */
#include "cli/report.h"

#include <cstdio>

#include "base/json_writer.h"
#include "cli/progress.h"
#include "cli/requests.h"

namespace ferrobin::cli {

void reportStored(const Settings& s, const PutRequest& req, const Stored& stored, uint64_t sent,
                  double seconds) {
  if (s.json) {
    JsonObject o{{"ok", true},
                 {"key", req.key},
                 {"size", static_cast<int64_t>(stored.size)},
                 {"parts", stored.parts}};
    // An empty string means absent: the field is left out rather than written empty.
    if (!stored.upload_id.empty()) o.emplace_back("uploadId", stored.upload_id);
    if (!stored.sha256.empty()) o.emplace_back("sha256", stored.sha256);
    if (!stored.crc32c.empty()) o.emplace_back("crc32c", stored.crc32c);
    printJson(std::move(o));
    return;
  }
  if (req.quiet) return;
  // At most one checksum is shown, SHA-256 before CRC-32C; the JSON above gives both when both are
  // set.
  const std::string checksum = !stored.sha256.empty()   ? ", sha256 " + stored.sha256
                               : !stored.crc32c.empty() ? ", crc32c " + stored.crc32c
                                                        : "";
  // With 10 MiB sent in 4 s the rate reads 2.5 MiB/s; a time of zero gives 0 B/s instead of a
  // division by zero.
  std::fprintf(stderr, "stored %s (%llu bytes%s) in %.2f s (%s/s, %lld part%s)\n", req.key.c_str(),
               static_cast<unsigned long long>(stored.size), checksum.c_str(), seconds,
               humanBytes(seconds > 0 ? sent / seconds : 0).c_str(),
               static_cast<long long>(stored.parts), stored.parts == 1 ? "" : "s");
}

int unreadable(const PutRequest& req) {
  reportError("cannot read " + req.file);
  return kUsage;
}

}  // namespace ferrobin::cli
