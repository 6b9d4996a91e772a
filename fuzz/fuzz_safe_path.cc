// Invariant: an accepted result always lies strictly below the upload directory (or below its
// chunk area), for both path flavours.
#include <cstdint>
#include <string>
#include <string_view>

#include "admission/name_rules.h"

using namespace ferrobin;

namespace {

template <PathFlavour F>
void check(std::string_view dir, std::string_view input) {
  using P = PathSyntax<F>;
  std::string sep(1, P::kSeparator);
  auto path = safePathIn<F>(dir, input);
  if (path) {
    std::string prefix = std::string(dir) + sep;
    if (path->size() <= prefix.size() || path->compare(0, prefix.size(), prefix) != 0) __builtin_trap();
    // Cleaning changes nothing more and no element climbs.
    if (P::clean(*path) != *path) __builtin_trap();
    std::string rest = path->substr(prefix.size());
    if (rest == ".." || rest.rfind(".." + sep, 0) == 0 || rest.find(sep + ".." + sep) != std::string::npos ||
        (rest.size() >= 3 && rest.compare(rest.size() - 3, 3, sep + "..") == 0))
      __builtin_trap();
  }
  auto chunk = safeChunkPathIn<F>(dir, input);
  if (chunk) {
    std::string area = std::string(dir) + sep + ".chunks" + sep;
    if (chunk->size() <= area.size() || chunk->compare(0, area.size(), area) != 0) __builtin_trap();
    if (chunk->find("..") != std::string::npos) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  check<PathFlavour::kSlash>("/srv/up", input);
  check<PathFlavour::kWindows>("D:\\srv\\uploads", input);
  auto format = validateFormat(input, {"jpg", "PNG", ""});
  (void)format;
  return 0;
}
