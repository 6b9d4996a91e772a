#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ferrobin {

struct HeaderField {
  std::string name;
  std::string value;
};

enum class BodyKind { kNone, kLength, kChunked };

// The head of one HTTP/1.x request, checked and split up.
struct RequestHead {
  std::string method;
  std::string target;     // as sent
  std::string path;       // percent-decoded, without the query
  std::string raw_query;  // after the first "?", undecoded
  int version_minor = 1;  // HTTP/1.0 or HTTP/1.1
  std::vector<HeaderField> headers;
  bool keep_alive = true;
  bool expect_continue = false;
  BodyKind body_kind = BodyKind::kNone;
  uint64_t content_length = 0;

  // The first value of a header, names compared without regard to case; empty when absent.
  std::string_view header(std::string_view name) const;
};

// The largest request head: 1 MiB plus an allowance of 4096 bytes.
inline constexpr size_t kMaxHeadBytes = (1u << 20) + 4096;

// Index just past the blank line that ends a request head in `data` (lines end in LF or CRLF),
// or 0 when the head is not complete yet. `from` is where the previous search stopped.
size_t findHeadEnd(std::string_view data, size_t from);

// A refused head: the status (400, 417 or 505) and a short reason for the answer's body.
struct HeadRefusal {
  int status;
  std::string reason;
};

// Parses a complete head (up to and including its blank line). On refusal returns false and
// fills `refusal`.
bool parseRequestHead(std::string_view head, RequestHead& out, HeadRefusal& refusal);

// Decodes a chunked request body (chunk sizes in hex, extensions ignored, trailers skipped).
class ChunkedDecoder {
 public:
  struct Step {
    size_t consumed = 0;  // bytes of `in` used
    size_t produced = 0;  // body bytes written to `out`
    bool failed = false;  // malformed coding
  };
  Step decode(std::string_view in, std::span<char> out);
  bool done() const { return state_ == State::kDone; }

 private:
  enum class State { kSize, kData, kDataCr, kDataLf, kTrailer, kDone };
  State state_ = State::kSize;
  uint64_t remaining_ = 0;
  std::string line_;
};

}  // namespace ferrobin
