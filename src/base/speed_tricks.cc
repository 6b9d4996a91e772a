/*
 * Reads a comma-separated environment list once, on first use, and turns off the switch of each
 * name it knows; unknown names change nothing, and later changes to the environment are not seen.
 */
#include "base/speed_tricks.h"

#include <cstdlib>
#include <string_view>

namespace ferrobin {

const SpeedTricks& speedTricks() {
  static const SpeedTricks tricks = [] {
    SpeedTricks t;
    const char* plain = std::getenv("FERROBIN_PLAIN");
    std::string_view list = plain ? plain : "";
    while (!list.empty()) {
      size_t comma = list.find(',');
      // For the last name comma is npos, and substr then takes all that remains.
      std::string_view name = list.substr(0, comma);
      bool all = name == "all";
      if (all || name == "idle-read") t.idle_read = false;
      if (all || name == "thread-caches") t.thread_caches = false;
      if (all || name == "log-batch") t.log_batch = false;
      if (all || name == "streamed-writes") t.streamed_writes = false;
      list = comma == std::string_view::npos ? "" : list.substr(comma + 1);
    }
    return t;
  }();
  return tricks;
}

}  // namespace ferrobin
