#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ferrobin {

// Path text rules, by text alone (the file system is never consulted). Two flavours: slash-only
// hosts, and Windows (volume names, both separators, cleaning writes backslashes). The flavour a
// build runs with is HostPath; both are compiled and tested everywhere.
enum class PathFlavour { kSlash, kWindows };

template <PathFlavour F>
struct PathSyntax {
  static constexpr char kSeparator = F == PathFlavour::kWindows ? '\\' : '/';
  static bool isSeparator(char c) { return c == '/' || (F == PathFlavour::kWindows && c == '\\'); }
  // Length of the volume name at the front (always 0 on slash-only hosts).
  static size_t volumeNameLength(std::string_view path);
  // Absolute: with a volume name (Windows) and a separator after it, or starting with two
  // separators; on slash-only hosts, starting with a slash.
  static bool isAbsolute(std::string_view path);
  // Lexical cleaning: runs of separators are one, "." dropped, ".." removes the element before
  // it, no trailing separator but a root's, "." for an empty result.
  static std::string clean(std::string_view path);
  // Joins with one separator between texts (empty texts add nothing), then cleans.
  static std::string join(std::initializer_list<std::string_view> parts);
};

using SlashPath = PathSyntax<PathFlavour::kSlash>;
using WindowsPath = PathSyntax<PathFlavour::kWindows>;
#ifdef _WIN32
using HostPath = WindowsPath;
#else
using HostPath = SlashPath;
#endif

// Makes a path absolute against the current working directory (read on every call) and cleans
// it; an empty path counts as ".". The error is the system's text.
[[nodiscard]] Result<std::string> makeAbsolute(std::string_view path);

}  // namespace ferrobin
