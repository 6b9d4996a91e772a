#pragma once

#include <boost/system/result.hpp>
#include <string>
#include <utility>

namespace ferrobin {

// What went wrong, as far as callers branch on it. The answer's status follows from the kind
// alone (the one mapping is the service's envelope): a kernel's EFBIG is a failed system call,
// not a file over the size limit.
enum class ErrorKind {
  kOther,             // a refusal whose caller answers it as it knows best
  kSystem,            // a failed system call: `code` holds its errno
  kTooLarge,          // over a configured size limit
  kChecksumMismatch,  // the content is not the one the client announced
  kNoSuchUpload,      // the upload id names no upload in progress
  kConflict,          // the name is taken by something the request may not replace
  kBadRequest,        // the request itself is malformed (its body's framing, say)
  kClientGone,        // the client closed the connection before its request was whole
  kRefused,           // the application refused the store (its synchronous check said no)
};

inline constexpr const char* kUploadIdNotFound = "UploadId not found";

// An error whose text is exactly what the client or the operator gets to see, its kind, and, for
// a failed system call, its errno (ENOENT, ENOTDIR, ...). `code` 0: no system call failed.
struct Error {
  Error() = default;
  // Tagged so that a Result<std::string> never mistakes a value for an error.
  struct Text {};
  Error(Text, std::string text, int errno_kind = 0)
      : message(std::move(text)),
        code(errno_kind),
        kind(errno_kind ? ErrorKind::kSystem : ErrorKind::kOther) {}
  Error(Text, ErrorKind error_kind, std::string text)
      : message(std::move(text)), kind(error_kind) {}
  std::string message;
  int code = 0;
  ErrorKind kind = ErrorKind::kOther;
};

template <class T = void>
using Result = boost::system::result<T, Error>;

// A refusal (`errno_kind` 0) or a failed system call.
inline Error makeError(std::string message, int errno_kind = 0) {
  return Error(Error::Text{}, std::move(message), errno_kind);
}

inline Error makeError(ErrorKind kind, std::string message) {
  return Error(Error::Text{}, kind, std::move(message));
}

// "UploadId not found", of its kind.
inline Error noSuchUpload() { return makeError(ErrorKind::kNoSuchUpload, kUploadIdNotFound); }

// Called by Result::value() on an error; the request path never calls value() without a test.
// Boost.System finds this by its name; the name is Boost's.
[[noreturn]] void throw_exception_from_error(  // NOLINT(readability-identifier-naming)
    const Error& e, const boost::source_location& loc);

}  // namespace ferrobin
