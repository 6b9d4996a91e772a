// Request heads are parsed here by hand: the packaged HTTP parser keeps each header field's
// length in 16 bits, so it cannot take the single header lines of up to 1 MiB that our head limit
// allows, and it treats a non-chunked Transfer-Encoding as an empty body instead of refusing it.
#include "http/http_request.h"

#include <algorithm>
#include <cstring>

#include "base/percent.h"
#include "base/speed_tricks.h"
#include "base/text.h"

namespace ferrobin {
namespace {

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar(c); });
}

// A header field line: a token, a colon, then anything.
bool isFieldLine(std::string_view line) {
  size_t colon = line.find(':');
  return colon != std::string_view::npos && colon > 0 && isToken(line.substr(0, colon));
}

// True when the comma-separated header value holds `token` (case-insensitive).
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    if (iequals(trimBlanks(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool refuse(HeadRefusal& r, int status, std::string reason) {
  r.status = status;
  r.reason = std::move(reason);
  return false;
}

std::string_view skipBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// The longest token at the start of `s`.
size_t tokenLength(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  return n;
}

// The length of the quoted-string at the start of `s` (RFC 9110 5.6.4), or 0 when there is none.
size_t quotedLength(std::string_view s) {
  if (s.empty() || s[0] != '"') return 0;
  for (size_t i = 1; i < s.size(); ++i) {
    auto u = static_cast<unsigned char>(s[i]);
    if (s[i] == '"') return i + 1;
    if (s[i] == '\\') {
      if (++i >= s.size()) return 0;
      u = static_cast<unsigned char>(s[i]);
      if ((u < 0x20 && u != '\t') || u == 0x7F) return 0;
      continue;
    }
    if ((u < 0x20 && u != '\t') || u == 0x7F) return 0;
  }
  return 0;  // unbalanced
}

// chunk-ext = *( BWS ";" BWS chunk-ext-name [ BWS "=" BWS chunk-ext-val ] ) (RFC 9112 7.1.1),
// from the first ";".
bool validChunkExtensions(std::string_view ext) {
  while (!ext.empty()) {
    ext = skipBlanks(ext);
    if (ext.empty() || ext[0] != ';') return false;
    ext = skipBlanks(ext.substr(1));
    size_t name = tokenLength(ext);
    if (name == 0) return false;
    ext = skipBlanks(ext.substr(name));
    if (ext.empty() || ext[0] != '=') continue;
    ext = skipBlanks(ext.substr(1));
    size_t value = !ext.empty() && ext[0] == '"' ? quotedLength(ext) : tokenLength(ext);
    if (value == 0) return false;
    ext = ext.substr(value);
  }
  return true;
}

// The size of a chunk-size line (the CRLF taken off): hex digits, then optionally blanks and
// extensions after ";"; none when the line is not one.
std::optional<uint64_t> chunkSize(std::string_view line) {
  // chunk-size [ BWS ";" chunk-ext ]: blanks only between the size and an extension.
  size_t semi = line.find(';');
  if (semi != std::string_view::npos) {
    if (!validChunkExtensions(line.substr(semi))) return std::nullopt;
    line = line.substr(0, semi);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  }
  if (line.empty() || line.size() > 16) return std::nullopt;
  uint64_t n = 0;
  for (char h : line) {
    int d = hexValue(h);
    if (d < 0) return std::nullopt;
    n = n * 16 + static_cast<uint64_t>(d);
  }
  return n;
}

}  // namespace

std::string_view RequestHead::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return {};
}

size_t findHeadEnd(std::string_view data, size_t from) {
  // The blank line may have begun in what was scanned before: a line feed there followed by a
  // carriage return at the very end ("\n\r") could not be judged yet, so look again from the
  // second-to-last byte scanned.
  size_t i = from >= 2 ? from - 2 : 0;
  while (true) {
    size_t lf = data.find('\n', i);
    if (lf == std::string_view::npos) return 0;
    size_t next = lf + 1;
    if (next < data.size() && data[next] == '\n') return next + 1;
    if (next + 1 < data.size() && data[next] == '\r' && data[next + 1] == '\n') return next + 2;
    if (next >= data.size() || (data[next] == '\r' && next + 1 >= data.size())) return 0;
    i = next;
  }
}

namespace {

// The head's lines without their CRLFs, up to the blank line; false (and the refusal) when a
// line ends in a bare LF or there is none.
bool splitHeadLines(std::string_view head, std::vector<std::string_view>& lines,
                    HeadRefusal& refusal) {
  size_t pos = 0;
  while (pos < head.size()) {
    size_t lf = head.find('\n', pos);
    if (lf == std::string_view::npos) break;
    // A bare LF ends no line here: a front that splits only on CRLF would see other headers.
    if (lf == pos || head[lf - 1] != '\r') return refuse(refusal, 400, "bare LF in request head");
    std::string_view line = head.substr(pos, lf - pos - 1);
    pos = lf + 1;
    if (line.empty()) break;
    lines.push_back(line);
  }
  if (lines.empty()) return refuse(refusal, 400, "malformed request line");
  return true;
}

// The request line: method SP target SP version, with single blanks; the target's path
// (percent-decoded) and raw query.
bool parseRequestLine(std::string_view rl, RequestHead& out, HeadRefusal& refusal) {
  size_t sp1 = rl.find(' ');
  if (sp1 == std::string_view::npos) return refuse(refusal, 400, "malformed request line");
  size_t sp2 = rl.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return refuse(refusal, 400, "malformed request line");
  std::string_view method = rl.substr(0, sp1);
  std::string_view target = rl.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = rl.substr(sp2 + 1);
  if (!isToken(method)) return refuse(refusal, 400, "invalid method");
  if (version.size() != 8 || version.substr(0, 7) != "HTTP/1." || version[7] < '0' ||
      version[7] > '9') {
    if (version.size() >= 6 && version.substr(0, 5) == "HTTP/" && version[5] >= '2' &&
        version[5] <= '9')
      return refuse(refusal, 505, "unsupported HTTP version");
    return refuse(refusal, 400, "malformed HTTP version");
  }
  out.version_minor = version[7] == '0' ? 0 : 1;
  if (target.empty()) return refuse(refusal, 400, "missing request target");
  for (char c : target) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x21 || u == 0x7F) return refuse(refusal, 400, "invalid character in request target");
  }
  out.method.assign(method);
  out.target.assign(target);

  std::string_view path_part = target;
  if (target == "*") {
    path_part = "*";
  } else if (target[0] != '/') {
    // absolute-form: scheme "://" authority path-abempty
    size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0)
      return refuse(refusal, 400, "invalid request target");
    size_t path_start = target.find_first_of("/?", scheme_end + 3);
    path_part =
        path_start == std::string_view::npos ? std::string_view("/") : target.substr(path_start);
    if (!path_part.empty() && path_part[0] == '?') {
      out.raw_query.assign(path_part.substr(1));
      path_part = "/";
    }
  }
  size_t q = path_part.find('?');
  if (q != std::string_view::npos) {
    out.raw_query.assign(path_part.substr(q + 1));
    path_part = path_part.substr(0, q);
  }
  if (!percentDecode(path_part, out.path)) return refuse(refusal, 400, "invalid URL escape");
  return true;
}

// The header lines, each a token name, a colon and a value of visible characters and blanks.
bool parseHeaderLines(std::span<const std::string_view> lines, RequestHead& out,
                      HeadRefusal& refusal) {
  out.headers.clear();
  out.headers.reserve(lines.size());
  for (std::string_view line : lines) {
    if (line[0] == ' ' || line[0] == '\t') return refuse(refusal, 400, "malformed header line");
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return refuse(refusal, 400, "malformed header line");
    std::string_view name = line.substr(0, colon);
    if (!isToken(name)) return refuse(refusal, 400, "invalid header name");
    std::string_view value = trimBlanks(line.substr(colon + 1));
    for (char c : value) {
      unsigned char u = static_cast<unsigned char>(c);
      if ((u < 0x20 && u != '\t') || u == 0x7F) return refuse(refusal, 400, "invalid header value");
    }
    out.headers.push_back({std::string(name), std::string(value)});
  }
  return true;
}

// Host, framing, persistence and expectations, from the headers.
bool settleFraming(RequestHead& out, HeadRefusal& refusal) {
  int hosts = 0;
  bool has_te = false, te_chunked = false, has_length = false;
  uint64_t length = 0;
  std::string_view connection, expect;
  for (const auto& h : out.headers) {
    if (iequals(h.name, "Host")) {
      ++hosts;
    } else if (iequals(h.name, "Content-Length")) {
      std::string_view v = h.value;
      if (v.empty() || v.size() > 19 ||
          !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return refuse(refusal, 400, "bad Content-Length");
      uint64_t n = 0;
      for (char c : v) n = n * 10 + static_cast<uint64_t>(c - '0');
      if (has_length && n != length) return refuse(refusal, 400, "conflicting Content-Length");
      has_length = true;
      length = n;
    } else if (iequals(h.name, "Transfer-Encoding")) {
      if (has_te) return refuse(refusal, 400, "too many transfer encodings");
      has_te = true;
      te_chunked = iequals(trimBlanks(h.value), "chunked");
    } else if (iequals(h.name, "Connection")) {
      connection = h.value;
    } else if (iequals(h.name, "Expect")) {
      expect = h.value;
    }
  }
  if (out.version_minor == 1 && hosts != 1) {
    return refuse(refusal, 400,
                  hosts == 0 ? "missing required Host header" : "too many Host headers");
  }
  // A message framed both ways, or by a Transfer-Encoding an HTTP/1.0 peer cannot have meant, is
  // refused and the connection closed: a proxy in front may have framed it the other way, and
  // whatever follows could be a request hidden from it.
  if (has_te && has_length) {
    return refuse(refusal, 400, "Transfer-Encoding and Content-Length together");
  }
  if (has_te && out.version_minor == 0) {
    return refuse(refusal, 400, "Transfer-Encoding in an HTTP/1.0 request");
  }
  if (has_te) {
    if (!te_chunked) return refuse(refusal, 400, "unsupported transfer encoding");
    out.body_kind = BodyKind::kChunked;
  } else if (has_length && length > 0) {
    out.body_kind = BodyKind::kLength;
    out.content_length = length;
  } else {
    out.body_kind = BodyKind::kNone;
  }
  if (out.version_minor == 1) {
    out.keep_alive = !hasToken(connection, "close");
  } else {
    out.keep_alive = hasToken(connection, "keep-alive") && !hasToken(connection, "close");
  }
  out.expect_continue = false;
  if (!expect.empty() && out.version_minor == 1) {
    if (!iequals(expect, "100-continue")) return refuse(refusal, 417, "expectation failed");
    out.expect_continue = out.body_kind != BodyKind::kNone;
  }
  return true;
}

}  // namespace

bool parseRequestHead(std::string_view head, RequestHead& out, HeadRefusal& refusal) {
  // The line list is kept per thread and reused: no allocation per request once it has grown.
  // A head of many short lines (up to the 1 MiB limit) must not leave a large list behind.
  thread_local std::vector<std::string_view> kept_lines;
  std::vector<std::string_view> fresh_lines;
  auto& lines = speedTricks().thread_caches ? kept_lines : fresh_lines;
  lines.clear();
  if (lines.capacity() > 1024) lines.shrink_to_fit();
  return splitHeadLines(head, lines, refusal) && parseRequestLine(lines[0], out, refusal) &&
         parseHeaderLines(std::span(lines).subspan(1), out, refusal) && settleFraming(out, refusal);
}

ChunkedDecoder::Step ChunkedDecoder::decode(std::string_view in, std::span<char> out) {
  Step step;
  constexpr size_t kMaxLine = 4096;
  auto fail = [&step] {
    step.failed = true;
    return step;
  };
  while (step.consumed < in.size() && state_ != State::kDone) {
    char c = in[step.consumed];
    switch (state_) {
      case State::kSize:
      case State::kTrailer: {
        if (c != '\n') {
          if (line_.size() >= kMaxLine) return fail();
          line_ += c;
          ++step.consumed;
          break;
        }
        ++step.consumed;
        std::string_view line = line_;
        if (line.empty() || line.back() != '\r')
          return fail();  // a bare LF: a front may have framed the body otherwise
        line.remove_suffix(1);
        if (state_ == State::kTrailer) {
          if (line.empty()) {
            state_ = State::kDone;
          } else if (!isFieldLine(line))
            return fail();  // not a trailer field: perhaps a request hidden in the body
          line_.clear();
          break;
        }
        auto size = chunkSize(line);
        if (!size) return fail();
        line_.clear();
        remaining_ = *size;
        state_ = *size == 0 ? State::kTrailer : State::kData;
        break;
      }
      case State::kData: {
        if (step.produced == out.size()) return step;
        size_t n =
            std::min<uint64_t>({remaining_, in.size() - step.consumed, out.size() - step.produced});
        std::memcpy(out.data() + step.produced, in.data() + step.consumed, n);
        step.consumed += n;
        step.produced += n;
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::kDataCr;
        break;
      }
      case State::kDataCr:
        if (c != '\r') return fail();
        ++step.consumed;
        state_ = State::kDataLf;
        break;
      case State::kDataLf:
        if (c != '\n') return fail();
        ++step.consumed;
        state_ = State::kSize;
        break;
      case State::kDone:
        break;
    }
  }
  return step;
}

}  // namespace ferrobin
