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
