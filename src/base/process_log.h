#pragma once

#include <string>
#include <string_view>

namespace ferrobin {

// Writes one process-log line to standard error: local "YYYY/MM/DD HH:MM:SS ", the message and a
// line break unless the message ends with one. The line goes out in one write, so lines of
// different threads never mix.
void logLine(std::string_view message);

// Writes all of `bytes` to `fd`, retrying short writes; a failure is ignored.
void writeWhole(int fd, std::string_view bytes);

// Gathers writes to `fd` in a per-thread batch, so that an event loop writes the lines of all the
// requests it finished in one turn with one system call. Returns true when the batch was empty:
// the caller then has flushBatchedWrites() run on this same thread soon (posted to its event
// loop), and a thread that stops running its loop flushes before it ends. A batch is written at
// once when it would grow past 4 KiB, or when a write to another descriptor comes, so that every
// write stays whole on a pipe shared with other threads (writes up to PIPE_BUF are atomic); a
// text of 4 KiB or more goes out alone, unbatched.
bool writeBatched(int fd, std::string_view bytes);

// Writes this thread's batch, if any. Also done when the thread ends.
void flushBatchedWrites();

// Writes the line, then ends the process with exit status 1.
[[noreturn]] void logFatal(std::string_view message);

// The process-log date and time of `seconds_since_epoch` in local time, "YYYY/MM/DD HH:MM:SS".
std::string processLogTime(long long seconds_since_epoch);

// Builds the line that logLine writes (exposed for tests).
std::string formatLogLine(long long seconds_since_epoch, std::string_view message);

// Where logLine writes; tests point it at a pipe or a file. Default: 2.
void setProcessLogFd(int fd);
int processLogFd();

}  // namespace ferrobin
