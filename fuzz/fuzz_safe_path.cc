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
    if (path->size() <= prefix.size() || path->compare(0, prefix.size(), prefix) != 0)
      __builtin_trap();
    // Cleaning changes nothing more and no element climbs.
    if (P::clean(*path) != *path) __builtin_trap();
    std::string rest = path->substr(prefix.size());
    if (rest == ".." || rest.rfind(".." + sep, 0) == 0 ||
        rest.find(sep + ".." + sep) != std::string::npos ||
        (rest.size() >= 3 && rest.compare(rest.size() - 3, 3, sep + "..") == 0))
      __builtin_trap();
  }
  auto chunk = safeChunkPathIn<F>(dir, input);
  if (chunk) {
    std::string area = std::string(dir) + sep + ".chunks" + sep;
    if (chunk->size() <= area.size() || chunk->compare(0, area.size(), area) != 0) __builtin_trap();
    // No element climbs. An element may still hold two dots next to others: the Windows rules
    // give a volume name that ends in a dot one more (\??\x. becomes \??\x..), which names a
    // file, not a parent.
    size_t start = 0;
    for (size_t i = 0; i <= chunk->size(); ++i) {
      if (i == chunk->size() || P::isSeparator((*chunk)[i])) {
        if (chunk->compare(start, i - start, "..") == 0) __builtin_trap();
        start = i + 1;
      }
    }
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
