#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/http_request.h"

namespace ferrobin {

// Answers with bodies up to this size carry a Content-Length; larger ones are chunked (HTTP/1.1)
// or unframed, ended by closing the connection (HTTP/1.0).
inline constexpr size_t kMaxContentLengthFramed = 2048;

// The standard reason phrase of a status, or nullptr for one without.
const char* reasonPhrase(int status);

// The Date header's value for now, formatted once per second per thread.
std::string_view httpDate();

// How an answer's body is delimited.
enum class AnswerFraming { kLength, kChunked, kUntilClose };

// The framing of an answer of `body_size` bytes to a request of HTTP/1.`version_minor`.
AnswerFraming answerFraming(size_t body_size, int version_minor);

struct AnswerHead {
  int status = 200;
  const std::vector<HeaderField>* headers = nullptr;  // extra header lines, in order
  std::string_view content_type;                      // none when empty
  std::string_view date;
  AnswerFraming framing = AnswerFraming::kLength;
  size_t body_size = 0;
  bool close = false;   // the connection closes after this answer
  bool http10 = false;  // the request was HTTP/1.0
};

// Appends the status line and header block, blank line included, to `out`.
void appendAnswerHead(std::string& out, const AnswerHead& head);

}  // namespace ferrobin
