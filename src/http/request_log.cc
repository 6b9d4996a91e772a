/*
 * Times a request around the rest of its handler chain and writes one text line about it, with its
 * errors on lines of their own below. logRequest runs the inner handler first, gathers views of
 * the finished exchange in an entry and has appendRequestLogLine format it into a string. The time
 * text and, with thread caches on, the line buffer belong to the thread, so they must be used
 * before the coroutine can suspend or another line is built.
 */
#include "http/request_log.h"

#include <unistd.h>
#include <utf8proc.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <cstdlib>

#include "base/log_text.h"
#include "base/percent.h"
#include "base/process_log.h"
#include "base/speed_tricks.h"
#include "base/utf8.h"

namespace ferrobin {
namespace {

using std::chrono::nanoseconds;

// value / 10^digits with the fraction's trailing zeros (and a bare point) dropped.
std::string fixed(int64_t value, int digits) {
  int64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(value / scale);
  int64_t frac = value % scale;
  if (frac) {
    std::string f = std::to_string(frac);
    // Puts back the leading zeros that to_string lost: 1050 with 3 digits leaves 50, which becomes
    // "050", then "05", giving "1.05".
    f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.' + f;
  }
  return out;
}

// Counts the bytes that do not continue a UTF-8 character, so "µs" is 2 wide although it takes 3
// bytes. Double-width and combining characters count as one too.
size_t displayWidth(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Longer text is appended whole, never cut, so a long address only shifts the columns after it.
void padLeft(std::string& out, std::string_view s, size_t width) {
  size_t w = displayWidth(s);
  if (w < width) out.append(width - w, ' ');
  out += s;
}

// Codes outside 100 to 499 reach the last line, so 5xx and odd values share one colour.
const char* statusColor(int status) {
  if ((status >= 100 && status < 200) || (status >= 300 && status < 400)) return "\x1b[90;47m";
  if (status >= 200 && status < 300) return "\x1b[97;42m";
  if (status >= 400 && status < 500) return "\x1b[90;43m";
  return "\x1b[97;41m";
}

const char* methodColor(std::string_view m) {
  if (m == "GET") return "\x1b[97;44m";
  if (m == "POST") return "\x1b[97;46m";
  if (m == "PUT") return "\x1b[90;43m";
  if (m == "DELETE") return "\x1b[97;41m";
  if (m == "PATCH") return "\x1b[97;42m";
  if (m == "HEAD") return "\x1b[97;45m";
  if (m == "OPTIONS") return "\x1b[90;47m";
  return "\x1b[0m";
}

// The limits are exclusive: exactly 100 ms already takes the second colour.
const char* latencyColor(nanoseconds d) {
  using namespace std::chrono_literals;
  if (d < 100ms) return "\x1b[90;47m";
  if (d < 200ms) return "\x1b[97;42m";
  if (d < 300ms) return "\x1b[97;46m";
  if (d < 500ms) return "\x1b[97;44m";
  if (d < 1s) return "\x1b[90;43m";
  if (d < 2s) return "\x1b[97;45m";
  return "\x1b[97;41m";
}

Task<void> logRequest(Exchange& ex, const Handler& next, const RequestLogSettings& settings) {
  auto start = std::chrono::steady_clock::now();
  co_await next(ex);
  RequestLogEntry entry;
  // Taken before the metrics callback and the formatting, so neither counts towards the latency.
  entry.latency = std::chrono::steady_clock::now() - start;
  if (settings.also_count) settings.also_count(ex, entry.latency);
  entry.end = std::time(nullptr);
  entry.status = ex.status();
  std::string client = clientAddress(ex.peer(), ex.headers(), settings.trusted);
  // The entry holds only views, so `client`, and `masked` below, must be locals that live until
  // the line is built.
  entry.client = client;
  entry.method = ex.method();
  entry.path = ex.path();
  entry.raw_query = ex.rawQuery();
  std::string masked;
  if (settings.mask_signatures) {
    masked = maskSignatures(entry.raw_query);
    entry.raw_query = masked;
  }
  entry.errors = &ex.errors();
  // Built in a per-thread buffer and written at once, with no suspension in between.
  thread_local std::string kept_line;
  std::string fresh_line;
  std::string& line = speedTricks().thread_caches ? kept_line : fresh_line;
  line.clear();
  appendRequestLogLine(line, entry, settings.colors);
  if (!speedTricks().log_batch) {
    writeWhole(settings.fd, line);
  } else if (writeBatched(settings.fd, line)) {
    // The lines of every request this thread finishes before its loop comes to this go out in
    // one write. An I/O thread runs its own loop and no other, so the flush runs here.
    boost::asio::post(co_await boost::asio::this_coro::executor, [] { flushBatchedWrites(); });
  }
  // clear() keeps the capacity, so without this one huge line would hold its memory on this thread
  // from then on.
  if (line.capacity() > 64 * 1024) std::string().swap(line);
}

}  // namespace

// Cuts and never rounds, choosing the step by the uncut latency: 1.239 s gives "1.23s" and 70.9 s
// gives "1m10s". Exactly 60 s falls under the 10 ms step and gives "1m0s". A cut cannot push a
// value below the threshold it passed, so the unit chosen afterwards still fits.
std::string formatLatency(nanoseconds latency) {
  using namespace std::chrono_literals;
  int64_t d = latency.count();
  if (latency > 60s) {
    d -= d % 10'000'000'000;
  } else if (latency > 1s) {
    d -= d % 10'000'000;
  } else if (latency > 1ms) {
    d -= d % 10'000;
  }
  if (d == 0) return "0s";
  if (d < 1'000) return std::to_string(d) + "ns";
  if (d < 1'000'000) return fixed(d, 3) + "\xc2\xb5s";
  if (d < 1'000'000'000) return fixed(d, 6) + "ms";
  std::string out;
  int64_t hours = d / 3'600'000'000'000;
  d %= 3'600'000'000'000;
  int64_t minutes = d / 60'000'000'000;
  d %= 60'000'000'000;
  if (hours) out += std::to_string(hours) + "h";
  if (hours || minutes) out += std::to_string(minutes) + "m";
  return out + fixed(d, 9) + "s";
}

std::string quoteLogText(std::string_view s) {
  std::string out = "\"";
  appendQuotedLogText(out, s);
  out += '"';
  return out;
}

void appendQuotedLogText(std::string& out, std::string_view s) {
  appendLogText(out, s, LogQuotes::kEscaped);
}

// Copies everything but long signature values byte for byte: "signature=0123456789" becomes
// "signature=01234567…". The 8 characters shown are raw bytes, so an escape such as "%2B" uses up
// three of them.
std::string maskSignatures(std::string_view raw_query) {
  constexpr std::string_view kName = "signature";
  constexpr std::string_view kS3Name = "X-Amz-Signature";  // an S3 client's presigned URL
  constexpr size_t kShown = 8;
  std::string out;
  out.reserve(raw_query.size());
  std::string name;
  while (true) {
    size_t amp = raw_query.find('&');
    std::string_view piece = raw_query.substr(0, amp);
    // The name as the query parser reads it: "sig%6Eature" is the signature too.
    size_t eq = piece.find('=');
    // The npos test comes first: without an "=", eq + 1 would wrap to 0 in the size check below.
    bool is_signature = eq != std::string_view::npos &&
                        percentDecode(piece.substr(0, eq), name, PlusMeans::kSpace) &&
                        (name == kName || name == kS3Name);
    if (is_signature && piece.size() > eq + 1 + kShown) {
      out += piece.substr(0, eq + 1 + kShown);
      out += "\u2026";
    } else {
      out += piece;
    }
    // Leaving here, rather than when the rest is empty, keeps a trailing "&": "a&" ends in an
    // empty piece and comes back unchanged.
    if (amp == std::string_view::npos) break;
    out += '&';
    raw_query.remove_prefix(amp + 1);
  }
  return out;
}

// The view points into this thread's buffer and holds until a later call here rewrites it. With
// thread caches off the same buffer is used, but filled anew on each call.
std::string_view requestLogTime(std::time_t t) {
  thread_local std::time_t last = -1;
  thread_local char when[40];
  if (t != last || !speedTricks().thread_caches) {
    last = t;
    struct tm tm;
    localtime_r(&t, &tm);
    std::snprintf(when, sizeof when, "%04d/%02d/%02d - %02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  return when;
}

std::string formatRequestLogLine(const RequestLogEntry& e, bool colors) {
  std::string line;
  appendRequestLogLine(line, e, colors);
  return line;
}

namespace {

// The first bytes of `text`, at most `limit`, not ending inside a UTF-8 sequence.
std::string_view cutAtCharacter(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte left out, in range because of the size check above. If it
  // continues a character, the cut moves back to that character's first byte: for "aé" with a
  // limit of 2, text[2] is the second byte of "é", so `end` becomes 1. Three steps suffice, as a
  // UTF-8 character has at most three continuation bytes.
  size_t end = limit;
  for (int back = 0; back < 3 && end > 0; ++back) {
    if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80) break;
    --end;
  }
  if ((static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) end = limit;  // not UTF-8 anyway
  return text.substr(0, end);
}

}  // namespace

namespace {

// The logged part of a request's path and query: at most kLoggedTargetBytes of them (cut at a
// character boundary), so that requests nobody signed cannot fill the log with megabytes each.
struct LoggedTarget {
  std::string_view path, query;
  bool with_query = false;
  size_t left_out = 0;  // bytes not written
};

LoggedTarget loggedTarget(std::string_view path, std::string_view query) {
  LoggedTarget t{path, query, !query.empty(), 0};
  const size_t total = path.size() + (query.empty() ? 0 : 1 + query.size());
  if (total <= kLoggedTargetBytes) return t;
  // A path that fills the limit drops the query together with its "?": 8192 path bytes and a
  // 10-byte query leave out 11.
  if (path.size() >= kLoggedTargetBytes) {
    t.path = cutAtCharacter(path, kLoggedTargetBytes);
    t.with_query = false;
    t.left_out = total - t.path.size();
  } else {
    // The path is shorter than the limit here, so the subtraction cannot wrap. With 8000 path
    // bytes and 500 ASCII query bytes, 191 of the query are kept and 309 counted as left out.
    t.query = cutAtCharacter(query, kLoggedTargetBytes - path.size() - 1);
    t.left_out = total - path.size() - 1 - t.query.size();
  }
  return t;
}

}  // namespace

void appendRequestLogLine(std::string& line, const RequestLogEntry& e, bool colors) {
  const char* reset = colors ? "\x1b[0m" : "";
  std::string_view when = requestLogTime(e.end);
  const LoggedTarget target = loggedTarget(e.path, e.raw_query);
  // An estimate that spares regrowth; escapes and errors may still make the string grow.
  line.reserve(line.size() + 160 + target.path.size() + target.query.size());
  line += "[ferrobin] ";
  line += when;
  line += " |";
  line += colors ? statusColor(e.status) : "";
  line += ' ';
  // padLeft gets the plain text only and the colour codes go around it, so the columns are equally
  // wide with and without colours.
  padLeft(line, std::to_string(e.status), 3);
  line += ' ';
  line += reset;
  line += '|';
  line += colors ? latencyColor(e.latency) : "";
  line += ' ';
  padLeft(line, formatLatency(e.latency), 8);
  line += ' ';
  line += reset;
  line += "| ";
  padLeft(line, logText(e.client), 15);
  line += " |";
  line += colors ? methodColor(e.method) : "";
  line += ' ';
  line += e.method;
  // Pads on the right to 7, the length of "OPTIONS".
  if (e.method.size() < 7) line.append(7 - e.method.size(), ' ');
  line += ' ';
  line += reset;
  line += ' ';
  // Path and query are quoted as one text "path?query": quoting works character by character
  // and "?" can neither end nor continue a UTF-8 sequence, so the pieces are quoted in turn.
  line += '"';
  appendQuotedLogText(line, target.path);
  if (target.with_query) {
    line += '?';
    appendQuotedLogText(line, target.query);
  }
  line += '"';
  if (target.left_out > 0) {
    line += "\u2026[+";
    line += std::to_string(target.left_out);
    line += " bytes]";
  }
  line += '\n';
  // Numbered from 1, as in "Error #01: ". The errors join the same string, so they are handed to
  // the writer together with their line.
  if (e.errors) {
    for (size_t i = 0; i < e.errors->size(); ++i) {
      char number[32];
      std::snprintf(number, sizeof number, "Error #%02zu: ", i + 1);
      line += number;
      line += (*e.errors)[i];
      line += '\n';
    }
  }
}

bool requestLogColors() {
  const char* term = std::getenv("TERM");
  // An unset TERM does not turn colours off; only the exact text "dumb" does.
  return ::isatty(1) && !(term && std::string_view(term) == "dumb");
}

Middleware requestLogger(std::shared_ptr<const RequestLogSettings> settings) {
  // The coroutine takes the settings by reference, so this lambda, which shares their ownership,
  // must outlive every call it has started.
  return [settings = std::move(settings)](Exchange& ex, const Handler& next) {
    return logRequest(ex, next, *settings);
  };
}

}  // namespace ferrobin
