#pragma once

#include <boost/system/result.hpp>
#include <string>
#include <utility>

namespace ferrobin {

// An error whose text is exactly what the client or the operator gets to see.
struct Error {
  Error() = default;
  // Tagged so that a Result<std::string> never mistakes a value for an error.
  struct Text {};
  Error(Text, std::string text) : message(std::move(text)) {}
  std::string message;
};

template <class T = void>
using Result = boost::system::result<T, Error>;

inline Error makeError(std::string message) { return Error(Error::Text{}, std::move(message)); }

// Called by Result::value() on an error; the request path never calls value() without a test.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

}  // namespace ferrobin
