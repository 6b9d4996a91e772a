/*
 * Turns client-supplied keys and upload ids into absolute paths below an upload directory, and
 * checks keys against the chunk area and the allowed extensions. The templates hold the path rules
 * for both path flavours and expect a directory that is already absolute and cleaned. The plain
 * functions get that directory from a per-thread cache and pick the host's flavour. Refusals come
 * back as error results with fixed texts, except that a refused extension is named in its text.
 */
#include "admission/name_rules.h"

#include <utf8proc.h>

#include "base/speed_tricks.h"
#include "base/utf8.h"
#include "store/chunk_area.h"

namespace ferrobin {

template <PathFlavour F>
Result<std::string> validateKey(std::string_view key) {
  if (key.empty()) return makeError(kKeyEmpty);
  if (PathSyntax<F>::isAbsolute(key)) return makeError(kAbsolutePath);
  std::string cleaned = PathSyntax<F>::clean(key);
  // The search is for two dots anywhere, not for a whole path element, so a key such as "a..b" is
  // refused too.
  if (cleaned.find("..") != std::string::npos) return makeError(kKeyEscapes);
  return cleaned;
}

Result<void> validateUploadId(std::string_view id) {
  if (id.empty()) return {};
  // The raw id is searched, before any cleaning, so "a/../b" fails here even though it would clean
  // to a harmless name.
  if (id.find('\\') != std::string_view::npos || id.find("..") != std::string_view::npos) {
    return makeError(kInvalidUploadId);
  }
  return {};
}

template <PathFlavour F>
Result<std::string> safePathIn(std::string_view absolute_dir, std::string_view key) {
  using P = PathSyntax<F>;
  auto cleaned = validateKey<F>(key);
  if (!cleaned) return cleaned.error();
  std::string joined = P::join({absolute_dir, *cleaned});
  // The directory followed by one separator; a root such as "/" already ends in it.
  std::string prefix(absolute_dir);
  // The separator keeps sibling directories apart: with "/data/up" alone as prefix, "/data/up2/x"
  // would pass as lying inside it.
  if (prefix.empty() || !P::isSeparator(prefix.back())) prefix += P::kSeparator;
  // The length test refuses the directory itself: "/data/up" has 8 characters and the prefix
  // "/data/up/" has 9. What passes has at least one character after the prefix.
  if (joined.size() <= prefix.size() || joined.compare(0, prefix.size(), prefix) != 0) {
    return makeError(kKeyEscapes);
  }
  return joined;
}

template <PathFlavour F>
Result<std::string> safeChunkPathIn(std::string_view absolute_dir, std::string_view upload_id) {
  using P = PathSyntax<F>;
  if (auto r = validateUploadId(upload_id); !r) return r.error();
  std::string area = P::join({absolute_dir, kChunkAreaName});
  std::string joined = P::join({absolute_dir, kChunkAreaName, P::clean(upload_id)});
  // An id that adds nothing to the path, as an empty one may since validateUploadId lets it
  // through, would name the area shared by all uploads.
  if (joined == area) return makeError(kInvalidUploadId);
  return joined;
}

// The template bodies are visible in this source file alone, so other files can link only to the
// instantiations listed here. Both flavours are built on every platform.
template Result<std::string> validateKey<PathFlavour::kSlash>(std::string_view);
template Result<std::string> validateKey<PathFlavour::kWindows>(std::string_view);
template Result<std::string> safePathIn<PathFlavour::kSlash>(std::string_view, std::string_view);
template Result<std::string> safePathIn<PathFlavour::kWindows>(std::string_view, std::string_view);
template Result<std::string> safeChunkPathIn<PathFlavour::kSlash>(std::string_view,
                                                                  std::string_view);
template Result<std::string> safeChunkPathIn<PathFlavour::kWindows>(std::string_view,
                                                                    std::string_view);

namespace {

// The paths an upload directory leads to. The service never changes its working directory, so
// what is made once stays right: each thread keeps those of the last directory it was asked for.
struct DirPaths {
  // The directory text exactly as the caller passed it; it is the cache key, so two spellings of
  // one directory count as different.
  std::string given;
  std::string absolute;
  std::string chunk_area;
  std::string temporary_area;
};

// The pointer leads to the calling thread's single entry, which a later call on that thread may
// overwrite. Callers therefore copy what they need before asking again.
Result<const DirPaths*> pathsOf(std::string_view dir) {
  thread_local DirPaths paths;
  thread_local bool made = false;
  if (made && paths.given == dir && speedTricks().thread_caches) return &paths;
  auto absolute = makeAbsolute(dir);
  if (!absolute) return absolute.error();
  // The entry is marked unusable while its fields change, so an exception from one of the
  // assignments can't leave a half-filled entry that a later call takes for a good one. A failed
  // makeAbsolute returns earlier and leaves the previous entry usable.
  made = false;
  paths.given = dir;
  paths.absolute = std::move(*absolute);
  paths.chunk_area = chunkAreaIn(paths.absolute);
  paths.temporary_area = temporaryArea(paths.chunk_area);
  made = true;
  return &paths;
}

}  // namespace

Result<std::string> safePath(std::string_view dir, std::string_view key) {
  auto paths = pathsOf(dir);
  if (!paths) return paths.error();
#ifdef _WIN32
  return safePathIn<PathFlavour::kWindows>((*paths)->absolute, key);
#else
  return safePathIn<PathFlavour::kSlash>((*paths)->absolute, key);
#endif
}

Result<std::string> safeChunkPath(std::string_view dir, std::string_view upload_id) {
  auto paths = pathsOf(dir);
  if (!paths) return paths.error();
#ifdef _WIN32
  return safeChunkPathIn<PathFlavour::kWindows>((*paths)->absolute, upload_id);
#else
  return safeChunkPathIn<PathFlavour::kSlash>((*paths)->absolute, upload_id);
#endif
}

Result<std::string> chunkAreaPath(std::string_view dir) {
  auto paths = pathsOf(dir);
  if (!paths) return paths.error();
  return (*paths)->chunk_area;
}

std::string pathsAsConfigured(std::string_view text, std::string_view dir) {
  auto paths = pathsOf(dir);
  if (!paths) return std::string(text);
  const std::string& absolute = (*paths)->absolute;
  // A root directory would match at every slash of the text, so such a text is returned unchanged.
  if (absolute.empty() || absolute == "/") return std::string(text);
  const std::string shown = SlashPath::clean(dir);
  std::string out;
  size_t from = 0;
  for (size_t at; (at = text.find(absolute, from)) != std::string_view::npos;) {
    size_t end = at + absolute.size();
    // Only where the directory's path ends: followed by a separator, the end, or the ": " of an
    // error text.
    bool whole = end == text.size() || text[end] == '/' || text[end] == ':';
    out.append(text.substr(from, at - from));
    // With "./uploads" standing for "/srv/uploads", "/srv/uploads/a.jpg" becomes "uploads/a.jpg",
    // while "/srv/uploads2/a.jpg" gets its own text back.
    out.append(whole ? shown : absolute);
    from = end;
  }
  out.append(text.substr(from));
  return out;
}

std::string temporaryAreaPath(std::string_view dir) {
  auto paths = pathsOf(dir);
  return paths ? (*paths)->temporary_area : std::string();
}

std::string lowerCase(std::string_view text) {
  std::string out;
  // Only a first estimate: U+FFFD takes three bytes in place of one, so the result can outgrow the
  // input.
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t len = utf8CharLength(text, i);
    if (len == 0) {
      utf8Append(out, 0xFFFD);
      // Stepping over just one byte lets a well-formed character right after a bad byte still be
      // read.
      ++i;
      continue;
    }
    char32_t c = utf8Decode(text, i, len);
    utf8Append(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    i += len;
  }
  return out;
}

Result<void> checkChunkAreaKey(std::string_view key, bool private_chunk_area) {
  if (!private_chunk_area) return {};
  // The key's first element as the file system will see it: cleaned, leading separators gone.
  std::string cleaned = HostPath::clean(key);
  std::string_view rest = cleaned;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  // Without a slash, find gives npos and the whole key is the first element. ".chunks/x" is
  // refused, ".chunks2/x" passes.
  std::string_view first = rest.substr(0, rest.find('/'));
  if (first == kChunkAreaName) return makeError(kKeyNamesChunkArea);
  return {};
}

Result<void> validateFormat(std::string_view key, const std::vector<std::string>& allowed) {
  if (allowed.empty()) return {};
  std::string_view extension;
  // The index is tested before it is decremented, so the loop reaches position 0 and ends without
  // wrapping; an empty key skips it.
  for (size_t i = key.size(); i-- > 0;) {
    char c = key[i];
    if (c == '.') {
      extension = key.substr(i + 1);
      break;
    }
    // A dot in a directory name doesn't count: "v1.2/file" has an empty extension, which only an
    // empty entry in the list matches.
    if (c == '/' || c == '\\') break;
  }
  std::string lowered = lowerCase(extension);
  for (const auto& entry : allowed) {
    // Entries are compared without a leading dot: "a.tar.GZ" yields "gz", so "gz" or "GZ" allows
    // it and ".gz" does not.
    if (lowerCase(entry) == lowered) return {};
  }
  return makeError("file format ." + lowered + " not allowed");
}

}  // namespace ferrobin
