/*
 * Turns an Error into a std::runtime_error that carries its message alone.
 */
#include "base/error.h"

#include <stdexcept>

namespace ferrobin {

void throw_exception_from_error(  // NOLINT(readability-identifier-naming)
    const Error& e, const boost::source_location&) {
  throw std::runtime_error(e.message);
}

}  // namespace ferrobin
