// Path cleaning and joining are written here because the rules are fixed to the letter (which
// ".." survive, what a volume name is, where a root keeps its separator); std::filesystem's
// lexically_normal keeps trailing separators and treats ".." differently.
#include "base/path_syntax.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "base/utf8.h"

namespace ferrobin {
namespace {

template <class S>
bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (S::isSeparator(prefix[i])) {
      if (!S::isSeparator(s[i])) return false;
      continue;
    }
    char a = s[i], b = prefix[i];
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
    if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
    if (a != b) return false;
  }
  return s.size() == prefix.size() || S::isSeparator(s[prefix.size()]);
}

// Index of the separator that ends the share element of a UNC name, or the path's length.
template <class S>
size_t uncLength(std::string_view path, size_t prefix_length) {
  // For \\host\share\dir the prefix is 2 long, the separators follow at 6 and 12, and the name is
  // 12 long.
  int count = 0;
  for (size_t i = prefix_length; i < path.size(); ++i) {
    if (S::isSeparator(path[i]) && ++count == 2) return i;
  }
  return path.size();
}

}  // namespace

template <PathFlavour F>
size_t PathSyntax<F>::volumeNameLength(std::string_view path) {
  using S = PathSyntax<F>;
  if constexpr (F == PathFlavour::kSlash) {
    return 0;
  } else {
    if (path.size() >= 2 && path[1] == ':') return 2;
    if (path.empty() || !isSeparator(path[0])) return 0;
    // Tried before \\. because that prefix matches these paths too, and would end the name after
    // UNC.
    if (hasPrefixFold<S>(path, "\\\\.\\UNC")) return uncLength<S>(path, 8);
    if (hasPrefixFold<S>(path, "\\\\.") || hasPrefixFold<S>(path, "\\\\?") ||
        hasPrefixFold<S>(path, "\\??")) {
      // substr(4) throws on a path of 3 characters, which is the bare prefix. For \\?\C:\x the
      // separator in rest is at 2 and the name is 6 long.
      if (path.size() == 3) return 3;
      std::string_view rest = path.substr(4);
      for (size_t i = 0; i < rest.size(); ++i) {
        if (isSeparator(rest[i])) return 4 + i;
      }
      return path.size();
    }
    if (path.size() >= 2 && isSeparator(path[1])) return uncLength<S>(path, 2);
    return 0;
  }
}

template <PathFlavour F>
bool PathSyntax<F>::isAbsolute(std::string_view path) {
  if constexpr (F == PathFlavour::kSlash) {
    return !path.empty() && path[0] == '/';
  } else {
    size_t v = volumeNameLength(path);
    if (v == 0) return false;
    // A UNC name is absolute even with nothing after it. C:x is not, for no separator follows its
    // volume.
    if (isSeparator(path[0]) && path.size() > 1 && isSeparator(path[1])) return true;
    return path.size() > v && isSeparator(path[v]);
  }
}

template <PathFlavour F>
std::string PathSyntax<F>::clean(std::string_view original) {
  size_t vol_len = volumeNameLength(original);
  std::string volume(original.substr(0, vol_len));
  for (char& c : volume) {
    if (isSeparator(c)) c = kSeparator;
  }
  std::string_view path = original.substr(vol_len);
  // C: becomes C:. (the drive's current directory), while a UNC name stands alone.
  if (path.empty()) {
    if (vol_len > 1 && isSeparator(original[0]) && isSeparator(original[1])) return volume;
    return volume + ".";
  }
  const bool rooted = isSeparator(path[0]);
  std::string out;
  out.reserve(path.size());
  // r reads path. dotdot is the length of out that a ".." may not cut into: the root's separator,
  // or the leading ".." elements kept so far.
  size_t r = 0, dotdot = 0;
  const size_t n = path.size();
  if (rooted) {
    out += kSeparator;
    r = dotdot = 1;
  }
  while (r < n) {
    if (isSeparator(path[r]) || (path[r] == '.' && (r + 1 == n || isSeparator(path[r + 1])))) {
      ++r;  // a separator, or a "." element
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || isSeparator(path[r + 2]))) {
      r += 2;
      // Drops the last element with the separator before it: a/b cuts back to a. With nothing to
      // drop, a rooted path loses the ".." (/../a gives /a) and a relative one keeps it.
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != kSeparator) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += kSeparator;
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += kSeparator;
      for (; r < n && !isSeparator(path[r]); ++r) out += path[r];
    }
  }
  if (out.empty()) out.push_back('.');  // (assigning a literal trips a false -Wrestrict)
  return volume + out;
}

template <PathFlavour F>
std::string PathSyntax<F>::join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (joined.empty()) {
      joined = part;
      continue;
    }
    char last = joined.back();
    if (isSeparator(last)) {
      while (!part.empty() && isSeparator(part.front())) part.remove_prefix(1);
    } else if (!(F == PathFlavour::kWindows && last == ':')) {
      joined += kSeparator;
    }
    joined += part;
  }
  if (joined.empty()) return "";
  return clean(joined);
}

// The member bodies are in this source file, so other files can link only to these two
// instantiations.
template struct PathSyntax<PathFlavour::kSlash>;
template struct PathSyntax<PathFlavour::kWindows>;

Result<std::string> makeAbsolute(std::string_view path) {
  // An empty path means the working directory: joining that with "." cleans back to it.
  if (path.empty()) path = ".";
  if (HostPath::isAbsolute(path)) return HostPath::clean(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return makeError("getwd: " + errnoText(errno));
  return HostPath::join({buf, path});
}

}  // namespace ferrobin
