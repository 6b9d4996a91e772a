#include "cli/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <tuple>

namespace ferrobin::cli {
namespace {

// The width of the terminal on standard error; 80 when it cannot be told.
int terminalColumns() {
  winsize size{};
  if (::ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace

std::string humanBytes(double bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  while (bytes >= 1024 && u < 4) {
    bytes /= 1024;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, u ? "%.1f %s" : "%.0f %s", bytes, units[u]);
  return buf;
}

// Writes a line on standard error, over the progress bar's line when there is one.
void note(const std::string& line) {
  std::fprintf(stderr, "%s%s\n", ::isatty(2) ? "\r\x1b[K" : "", line.c_str());
}

void Progress::draw() {
  const uint64_t sent_now = sent.load();
  const uint64_t done = std::min<uint64_t>(already_ + sent_now, total_);
  const double rate = sent_now / std::max(seconds(), 1e-3);
  const double fraction = total_ ? static_cast<double>(done) / total_ : 1.0;
  char percent[8], sizes[64], speed[32], eta[32], parts[32];
  std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction * 100));
  std::snprintf(sizes, sizeof sizes, "%s / %s", humanBytes(done).c_str(),
                humanBytes(total_).c_str());
  std::snprintf(speed, sizeof speed, "%s/s", humanBytes(rate).c_str());
  if (rate > 0) {
    std::snprintf(eta, sizeof eta, "ETA %ds", static_cast<int>((total_ - done) / rate));
  } else {
    std::snprintf(eta, sizeof eta, "ETA ?");
  }
  std::snprintf(parts, sizeof parts, "parts %d/%d", parts_done.load(), parts_);
  // One column short of the width: a line that fills the last column wraps on some terminals.
  // Narrower terminals get a shorter bar, then lose the part count, a shorter bar again, the
  // sizes and the bar, in that order; the percentage, speed and ETA stay whole.
  const size_t room = static_cast<size_t>(std::max(1, terminalColumns() - 1));
  auto compose = [&](int bar_width, bool with_parts, bool with_sizes) {
    std::string line;
    if (bar_width > 0) {
      const int filled = static_cast<int>(fraction * bar_width);
      line = "[" + std::string(filled, '#') + std::string(bar_width - filled, ' ') + "] ";
    }
    line += percent;
    if (with_sizes) line += std::string(" ") + sizes;
    line += std::string("  ") + speed + "  " + eta;
    if (with_parts) line += std::string("  ") + parts;
    return line;
  };
  std::string shown;
  for (const auto& [bar_width, with_parts, with_sizes] :
       {std::tuple{24, true, true}, std::tuple{12, true, true}, std::tuple{12, false, true},
        std::tuple{6, false, true}, std::tuple{6, false, false}, std::tuple{0, false, false}}) {
    shown = compose(bar_width, with_parts, with_sizes);
    if (shown.size() <= room) break;
  }
  if (shown.size() > room) shown.resize(room);
  std::fprintf(stderr, "\r%s\x1b[K", shown.c_str());
}

}  // namespace ferrobin::cli
