#define BOOST_STACKTRACE_USE_BACKTRACE
#include "http/crash_recovery.h"

#include <unistd.h>

#include <boost/stacktrace.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <system_error>
#include <vector>

#include "base/process_log.h"
#include "base/throw_site.h"
#include "http/request_log.h"

namespace ferrobin {
namespace {

constexpr const char* kRed = "\x1b[31m";
constexpr const char* kReset = "\x1b[0m";

bool isBrokenConnection(int code) {
  return code == EPIPE || code == ECONNRESET || code == ECONNABORTED || code == ECANCELED;
}

// The frames of `stack`, one line each: file, line and address, and below it the function.
template <class Frames>
std::string stackText(const Frames& stack) {
  std::ostringstream out;
  for (const boost::stacktrace::frame& frame : stack) {
    char address[32];
    std::snprintf(address, sizeof address, "0x%zx", reinterpret_cast<size_t>(frame.address()));
    std::string file = frame.source_file();
    out << (file.empty() ? "?" : file) << ":" << frame.source_line() << " (" << address << ")\n";
    std::string name = frame.name();
    if (!name.empty()) out << "\t" << name << "\n";
  }
  return out.str();
}

// The stack `failure` was thrown from where it was recorded, else the stack here.
std::string stackTrace(const void* failure) {
  std::vector<boost::stacktrace::frame> thrown;
  for (void* address : throwSite(failure)) thrown.emplace_back(address);
  if (!thrown.empty()) return stackText(thrown);
  return stackText(boost::stacktrace::stacktrace());
}

// Through the process log's descriptor, in one write; a failed write is ignored.
void writeReport(const std::string& report) { writeWhole(processLogFd(), report); }

}  // namespace

std::string requestDump(const Exchange& ex) {
  std::string dump = std::string(ex.method()) + " " + ex.head().target + " HTTP/1." +
                     (ex.head().version_minor == 0 ? "0" : "1");
  for (const auto& h : ex.headers()) {
    dump += "\r\n";
    std::string line = h.name + ": " + h.value;
    if (line.rfind("Authorization:", 0) == 0) line = "Authorization: *";
    dump += line;
  }
  return dump;
}

std::string brokenConnectionReport(const std::string& error_text, const std::string& dump) {
  return std::string("\n\n") + kRed + processLogTime(std::time(nullptr)) + " " + error_text + "\n" +
         dump + kReset + "\n";
}

std::string crashReport(const std::string& description, const std::string& stack_trace) {
  return std::string("\n\n") + kRed + processLogTime(std::time(nullptr)) + " [Recovery] " +
         std::string(requestLogTime(std::time(nullptr))) + " panic recovered:\n" + description +
         "\n" + stack_trace + kReset + "\n";
}

Task<void> recoverFromCrash(Exchange& ex, const Handler& next) {
  std::exception_ptr failure;
  std::string description;
  int code = 0;
  const void* thrown = nullptr;  // the exception object, to find where it was thrown
  try {
    co_await next(ex);
  } catch (const boost::system::system_error& e) {
    failure = std::current_exception();
    description = e.what();
    code = e.code().value();
    thrown = dynamic_cast<const void*>(&e);  // the whole object, as it was thrown
  } catch (const std::system_error& e) {
    failure = std::current_exception();
    description = e.what();
    code = e.code().value();
    thrown = dynamic_cast<const void*>(&e);  // the whole object, as it was thrown
  } catch (const std::exception& e) {
    failure = std::current_exception();
    description = e.what();
    thrown = dynamic_cast<const void*>(&e);  // the whole object, as it was thrown
  } catch (...) {
    failure = std::current_exception();
    description = "unknown failure";
  }
  if (!failure) co_return;
  if (isBrokenConnection(code)) {
    writeReport(brokenConnectionReport(description, requestDump(ex)));
    ex.attachError(description);
    co_return;
  }
  writeReport(crashReport(description, stackTrace(thrown)));
  if (ex.headerSent()) co_return;
  ex.setStatus(500);
  co_await ex.send(500, "", "");
}

}  // namespace ferrobin
