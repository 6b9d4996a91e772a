#pragma once

#include <exception>
#include <string>

#include "http/exchange.h"

namespace ferrobin {

// Catches what escapes the rest of the chain. A broken client connection (broken pipe,
// connection reset, aborted operation) is reported with the request dump, attached to the
// request and answered with nothing; any other failure is reported with a stack trace and
// answered 500 with an empty body, unless the answer's header was already sent. Reports go to
// the process-log descriptor in one write.
Task<void> recoverFromCrash(Exchange& exchange, const Handler& next);

// The request line and header lines joined by CRLF, "Authorization:" lines shown as
// "Authorization: *".
std::string requestDump(const Exchange& exchange);

// The two report forms (exposed for tests).
std::string brokenConnectionReport(const std::string& error_text, const std::string& dump);
std::string crashReport(const std::string& description, const std::string& stack_trace);

}  // namespace ferrobin
