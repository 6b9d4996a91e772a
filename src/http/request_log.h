#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/client_address.h"
#include "http/exchange.h"

namespace ferrobin {

// The latency as the request log writes it: above 60 s cut to a multiple of 10 s, above 1 s to
// 10 ms, above 1 ms to 10 µs, then e.g. 850ns, 12.5µs, 1.23ms, 2.5s, 1m10s, 1h0m10s.
std::string formatLatency(std::chrono::nanoseconds latency);

// A double-quoted text with \" \\ \a \b \f \n \r \t \v, \xNN for bytes that start no valid UTF-8
// character and other ASCII controls, \uNNNN or \UNNNNNNNN for characters that are not printable
// (printable: letters, marks, numbers, punctuation, symbols and U+0020).
std::string quoteLogText(std::string_view text);
// The same without the enclosing quotes, appended to `out`.
void appendQuotedLogText(std::string& out, std::string_view text);

// Bytes of a request's path and query written to its log line; the rest is counted in a marker.
inline constexpr size_t kLoggedTargetBytes = 8192;

// The pieces of one line; the texts are views into the request, valid while it lasts.
struct RequestLogEntry {
  std::time_t end = 0;
  int status = 200;
  std::chrono::nanoseconds latency{0};
  std::string_view client;
  std::string_view method;
  std::string_view path;       // percent-decoded
  std::string_view raw_query;  // as sent
  const std::vector<std::string>* errors = nullptr;
};

// The request log's local time form, "YYYY/MM/DD - HH:MM:SS" (formatted once a second per thread).
std::string_view requestLogTime(std::time_t t);

// One request-log line and its error tail.
std::string formatRequestLogLine(const RequestLogEntry& entry, bool colors);
// The same line appended to `line`.
void appendRequestLogLine(std::string& line, const RequestLogEntry& e, bool colors);

struct RequestLogSettings {
  int fd = 1;
  bool colors = false;
  TrustedProxies trusted;
  bool mask_signatures = false;  // signature values shortened to 8 characters and "…"
  // Called with every request as it is logged (for the metrics); none when empty.
  std::function<void(const Exchange&, std::chrono::nanoseconds latency)> also_count;
};

// The query with every `signature` (and S3 clients' `X-Amz-Signature`) value cut to its first 8
// characters and "…".
std::string maskSignatures(std::string_view raw_query);

// Colours when standard output is a terminal and TERM is not "dumb"; decided once, here.
bool requestLogColors();

// The outermost middleware: one line per request to settings->fd, in one write.
Middleware requestLogger(std::shared_ptr<const RequestLogSettings> settings);

}  // namespace ferrobin
