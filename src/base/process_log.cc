/*
 * Builds time-stamped log lines and writes bytes to file descriptors, either at once or through a
 * per-thread batch. logLine formats its line and passes it straight to writeWhole, never through
 * the batch, so it can come out ahead of text batched earlier. The log descriptor is shared by all
 * threads, while the batch and the last time text belong to one thread each.
 */
#include "base/process_log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "base/speed_tricks.h"

namespace ferrobin {
namespace {
int log_fd = 2;
}  // namespace

void writeWhole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // A signal that came before any byte was written is no failure: the same bytes are tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

namespace {
// Fits a pipe's atomic write (PIPE_BUF is 4096 on Linux).
constexpr size_t kBatchLimit = 4096;

struct WriteBatch {
  int fd = -1;
  std::string bytes;
  WriteBatch() { bytes.reserve(kBatchLimit); }
  WriteBatch(const WriteBatch&) = delete;
  WriteBatch& operator=(const WriteBatch&) = delete;
  ~WriteBatch() { flush(); }
  void flush() {
    if (bytes.empty()) return;
    writeWhole(fd, bytes);
    bytes.clear();
  }
};
thread_local WriteBatch batch;
}  // namespace

bool writeBatched(int fd, std::string_view bytes) {
  // The flush comes before fd is replaced, since held bytes belong to the old descriptor. With
  // 4000 bytes held, 96 more still fit; 97 would make 4097 and flush first.
  if (batch.fd != fd || batch.bytes.size() + bytes.size() > kBatchLimit) batch.flush();
  if (bytes.size() >= kBatchLimit) {
    writeWhole(fd, bytes);
    return false;
  }
  // Read after the flush above, so a text that opens a new batch returns true again.
  const bool first = batch.bytes.empty();
  batch.fd = fd;
  batch.bytes += bytes;
  return first;
}

void flushBatchedWrites() { batch.flush(); }

void setProcessLogFd(int fd) { log_fd = fd; }
int processLogFd() { return log_fd; }

std::string processLogTime(long long seconds_since_epoch) {
  // Lines come many to a second: each thread keeps the last second's text.
  thread_local long long last_seconds = 0;
  thread_local std::string last_text;
  // The test for an empty text covers a thread's first call: last_seconds starts at 0, so second 0
  // would otherwise match with no text made yet.
  if (!last_text.empty() && last_seconds == seconds_since_epoch && speedTricks().thread_caches) {
    return last_text;
  }
  time_t t = static_cast<time_t>(seconds_since_epoch);
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[80];  // room for any int the fields could hold
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  last_seconds = seconds_since_epoch;
  last_text = buf;
  return last_text;
}

std::string formatLogLine(long long seconds_since_epoch, std::string_view message) {
  std::string line = processLogTime(seconds_since_epoch);
  line.reserve(line.size() + message.size() + 2);
  line += ' ';
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';
  return line;
}

void logLine(std::string_view message) {
  writeWhole(log_fd, formatLogLine(static_cast<long long>(std::time(nullptr)), message));
}

void logFatal(std::string_view message) {
  logLine(message);
  std::_Exit(1);
}

}  // namespace ferrobin
