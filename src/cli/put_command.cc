// ferrobin-cli put: a file within one part as a single upload, a larger one as parts sent in
// parallel and then completed. Every part carries its checksum (a CRC-32C unless said otherwise)
// and the completion the whole file's. An interrupted put goes on where it stopped: the
// service lists the parts it holds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/json_writer.h"
#include "cli/commands.h"
#include "cli/digests.h"
#include "cli/file_upload.h"
#include "cli/interruption.h"
#include "cli/requests.h"
#include "cli/stream_upload.h"

namespace ferrobin::cli {
namespace {

// put, its result told by the caller when it failed.
int putFrom(const Settings& s, const PutRequest& request) {
  // "-" is standard input.
  int fd = request.file == "-" ? 0 : ::open(request.file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    reportError("cannot open " + request.file + ": " + std::strerror(errno));
    return kUsage;
  }
  struct stat st;
  ::fstat(fd, &st);
  PutRequest req = request;
  if (!S_ISREG(st.st_mode)) {
    int status = kUsage;
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
      if (req.part_size == 0) req.part_size = kStreamPartSize;
      if (!req.abort) catchInterrupt(s, req, true);
      status = req.abort ? kUsage : putStream(s, req, fd);
      if (req.abort) reportError("--abort needs a regular file");
    } else {
      reportError(req.file + " is neither a regular file nor a stream");
    }
    if (fd != 0) ::close(fd);
    return status;
  }
  PutSource src{fd, static_cast<uint64_t>(st.st_size),
                static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  if (req.part_size == 0) req.part_size = partSizeFor(req, src);
  const bool tty = ::isatty(2) && !req.quiet;
  if (!req.abort) catchInterrupt(s, req, false);
  int status = req.abort                   ? abortPut(s, req, src)
               : src.size <= req.part_size ? putWhole(s, req, src, tty)
                                           : putParts(s, req, src, tty);
  ::close(fd);
  return status;
}

}  // namespace

int runPut(const Settings& s, const PutRequest& request) {
  PutRequest req = request;
  if (s.json) req.quiet = true;  // standard error keeps only what went wrong
  int status = putFrom(s, req);
  if (status != kOk && s.json && !req.abort) {
    JsonObject failed{{"ok", false}, {"key", req.key}, {"exit", status}};
    if (!lastError().empty()) failed.emplace_back("error", lastError());
    printJson(std::move(failed));
  }
  return status;
}

}  // namespace ferrobin::cli
