/*
 * Builds the text that precedes an answer's body: the choice of framing, the Date value and the
 * status line with its headers. A caller first picks the framing from the body size and the
 * request's minor version, then passes it in an AnswerHead to be appended to a string. The framing
 * decides which length header is written, so the body must be sent in the same way.
 */
#include "http/answer_head.h"

#include <ctime>

#include "base/speed_tricks.h"

namespace ferrobin {

// Callers must handle the null result; appendAnswerHead then writes the number instead.
const char* reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Request Entity Too Large";
    case 417:
      return "Expectation Failed";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return nullptr;
  }
}

// The Date header's value, formatted once per second per thread.
std::string_view httpDate() {
  // The returned view points into this thread's buffer, which a later call on the same thread may
  // overwrite, so it should be copied before then.
  thread_local time_t last = 0;
  thread_local char buf[40];
  time_t now = std::time(nullptr);
  if (now != last || !speedTricks().thread_caches) {
    last = now;
    struct tm tm;
    gmtime_r(&now, &tm);
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  }
  return buf;
}

AnswerFraming answerFraming(size_t body_size, int version_minor) {
  // The limit is inclusive: 2048 bytes give kLength, 2049 give kChunked for HTTP/1.1 and
  // kUntilClose for HTTP/1.0.
  if (body_size <= kMaxContentLengthFramed) return AnswerFraming::kLength;
  return version_minor == 0 ? AnswerFraming::kUntilClose : AnswerFraming::kChunked;
}

void appendAnswerHead(std::string& h, const AnswerHead& head) {
  h += "HTTP/1.1 ";
  h += std::to_string(head.status);
  h += ' ';
  if (const char* phrase = reasonPhrase(head.status)) {
    h += phrase;
  } else {
    // Status 299 gives "HTTP/1.1 299 status code 299".
    h += "status code " + std::to_string(head.status);
  }
  h += "\r\n";
  if (head.headers) {
    for (const auto& f : *head.headers) {
      h += f.name;
      h += ": ";
      h += f.value;
      h += "\r\n";
    }
  }
  if (!head.content_type.empty()) {
    h += "Content-Type: ";
    h += head.content_type;
    h += "\r\n";
  }
  h += "Date: ";
  h += head.date;
  h += "\r\n";
  // kUntilClose writes neither header: the end of the connection marks the end of the body, so the
  // caller has to close it.
  if (head.framing == AnswerFraming::kChunked) {
    h += "Transfer-Encoding: chunked\r\n";
  } else if (head.framing == AnswerFraming::kLength && head.status != 204) {
    // A 204 has no body and, by HTTP's rules, no Content-Length.
    h += "Content-Length: ";
    h += std::to_string(head.body_size);
    h += "\r\n";
  }
  // Close wins over keep-alive. HTTP/1.1 connections persist by default, so only an HTTP/1.0
  // client has to be told that its connection stays open.
  if (head.close) {
    h += "Connection: close\r\n";
  } else if (head.http10) {
    h += "Connection: keep-alive\r\n";
  }
  h += "\r\n";
}

}  // namespace ferrobin
