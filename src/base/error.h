#pragma once

#include <boost/system/result.hpp>
#include <string>
#include <utility>

namespace ferrobin {

// An error whose text is exactly what the client or the operator gets to see, and, for a failed
// system call, its errno: the kind that callers branch on (ENOENT, EFBIG, ...). 0: no system kind.
struct Error {
  Error() = default;
  // Tagged so that a Result<std::string> never mistakes a value for an error.
  struct Text {};
  Error(Text, std::string text, int errno_kind = 0) : message(std::move(text)), code(errno_kind) {}
  std::string message;
  int code = 0;
};

template <class T = void>
using Result = boost::system::result<T, Error>;

inline Error makeError(std::string message, int errno_kind = 0) {
  return Error(Error::Text{}, std::move(message), errno_kind);
}

// Called by Result::value() on an error; the request path never calls value() without a test.
// Boost.System finds this by its name; the name is Boost's.
[[noreturn]] void throw_exception_from_error(  // NOLINT(readability-identifier-naming)
    const Error& e, const boost::source_location& loc);

}  // namespace ferrobin
