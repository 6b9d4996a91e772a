#pragma once

// Texts from outside (keys, upload ids, addresses) as the logs write them: one line each, whatever
// bytes they hold, so that no client can begin a log line of its own.

#include <string>
#include <string_view>

namespace ferrobin {

enum class LogQuotes {
  kEscaped,  // " and \ are escaped: the text stands between double quotes
  kKept,     // " and \ stay as they are: the text stands bare in a line of fixed form
};

// Appends `text` with \a \b \f \n \r \t \v, \xNN for bytes that start no valid UTF-8 character
// and other ASCII controls, and \uNNNN or \UNNNNNNNN for characters that are not printable
// (printable: letters, marks, numbers, punctuation, symbols and U+0020); C1 controls, DEL and
// every other control character are escaped.
void appendLogText(std::string& out, std::string_view text, LogQuotes quotes);

// A value for the process log: `text` escaped as above, quotes and backslashes kept.
std::string logText(std::string_view text);

}  // namespace ferrobin
