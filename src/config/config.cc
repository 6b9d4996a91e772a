/*
 * Loads a YAML configuration into a Config and renders a Config back as indented text. readConfig
 * drives the load: it reads the file, decodeConfig walks the tree with a Decoder, checkKeys
 * refuses blank signing keys, and applyDefaults runs last. The table behind configKeys() steers
 * loading and rendering alike: a row's path names the setting, and the return type of its accessor
 * selects how the value is read, defaulted and shown. Content errors are gathered across the whole
 * tree and fail the load together, while unknown keys become notices that do not fail it.
 */
#include "config/config.h"

#include <libfyaml.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <variant>

#include "base/process_log.h"
#include "base/utf8.h"
#include "config/config_keys.h"
#include "config/yaml_nodes.h"

namespace ferrobin {
namespace {

// How far apart two names are: edits (insert, delete, replace) from one to the other, letters
// compared without regard to case.
size_t nameDistance(std::string_view a, std::string_view b) {
  // One row of the edit-distance table is kept and overwritten in place. Before any letter of `a`
  // is used, reaching the first j letters of `b` takes j insertions.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // Holds the previous row's value at j - 1, saved here because row[0] is overwritten next.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      // The casts matter: std::tolower is undefined for the negative values a plain char can hold
      // in non-ASCII text.
      bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                  std::tolower(static_cast<unsigned char>(b[j - 1]));
      // row[j] still belongs to the previous row (a deletion), row[j - 1] is already the new one
      // (an insertion), and `diagonal` costs nothing extra when the letters match. "prot" against
      // "port" comes to 2, two replacements; "maxsize" against "maxSize" comes to 0.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Walks the YAML tree and writes values into a Config. A null value leaves its target untouched
// throughout, so the default can still apply later. Helpers record a problem and return, so the
// walk goes on to the next setting.
class Decoder {
 public:
  // Any entry here makes decodeConfig drop the whole Config, so a reader may leave a partial or
  // zero value behind once it has recorded an error.
  std::vector<std::string> errors;
  // Keys that name no setting, for --check-config; the service itself ignores them.
  std::vector<std::string> unknown;
  // The section being read: "", "server/", "server/cors/", ...
  std::string at;

  // The node parameter `at` hides the member of the same name: it supplies the line number, not
  // the section path.
  void fail(fy_node* at, const std::string& what) {
    errors.push_back("line " + std::to_string(lineOf(at)) + ": " + what);
  }

  // Static so that decodeConfig can describe a wrong root before it has a Decoder.
  static std::string kindOf(fy_node* n) {
    if (isSequence(n)) return "a list";
    if (isMapping(n)) return "a mapping";
    if (isNull(n)) return "null";
    return "\"" + std::string(scalarText(n)) + "\"";
  }

  static std::string name(fy_node* key) { return std::string(scalarText(key)); }

  // Any scalar is accepted, quoted or plain, so an unquoted 123 is stored as the text "123".
  void text(fy_node* key, fy_node* v, std::string& out) {
    if (isNull(v)) return;
    if (!isScalar(v)) return fail(key, name(key) + " must be a text, found " + kindOf(v));
    out = scalarText(v);
  }

  void integer(fy_node* key, fy_node* v, int64_t& out) {
    if (isNull(v)) return;
    std::string_view tag = tagOf(v);
    // Quoting makes a scalar a text in YAML, so a quoted "8080" is refused here even though its
    // characters would parse as a number. An explicit tag is let through only for the two numeric
    // types.
    bool plain =
        isScalar(v) && fy_node_get_style(v) == FYNS_PLAIN &&
        (tag.empty() || tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float");
    if (!plain) {
      return fail(key, name(key) + " must be an integer, found " +
                           (isScalar(v) ? "the quoted text " : "") + kindOf(v));
    }
    auto n = parseYamlInteger(std::string(scalarText(v)));
    if (!n) return fail(key, name(key) + " must be an integer, found " + kindOf(v));
    out = *n;
  }

  // A YAML boolean: true or false, in lower, capitalised or upper case, plain or tagged !!bool.
  void boolean(fy_node* key, fy_node* v, bool& out) {
    if (isNull(v)) return;
    std::string_view tag = tagOf(v);
    std::string_view t = scalarText(v);
    bool plain = isScalar(v) && fy_node_get_style(v) == FYNS_PLAIN &&
                 (tag.empty() || tag == "tag:yaml.org,2002:bool");
    if (plain && (t == "true" || t == "True" || t == "TRUE")) {
      out = true;
    } else if (plain && (t == "false" || t == "False" || t == "FALSE")) {
      out = false;
    } else {
      fail(key, name(key) + " must be true or false, found " + kindOf(v));
    }
  }

  void boolean(fy_node* key, fy_node* v, std::optional<bool>& out) {
    if (isNull(v)) return;
    bool value = false;
    // The plain overload reports failure only through `errors`, so its length before and after
    // tells whether `value` was really read. On failure or null the optional stays absent.
    size_t errors_before = errors.size();
    boolean(key, v, value);
    if (errors.size() == errors_before) out = value;
  }

  void list(fy_node* key, fy_node* v, std::vector<std::string>& out) {
    if (isNull(v)) return;
    if (!isSequence(v)) return fail(key, name(key) + " must be a list, found " + kindOf(v));
    // Items are collected apart and replace `out` at the end. An empty list therefore clears the
    // target, whereas a null value returned above without touching it.
    std::vector<std::string> items;
    void* iter = nullptr;
    while (fy_node* listed = fy_node_sequence_iterate(v, &iter)) {
      fy_node* item = follow(listed);
      if (isNull(item)) {
        // A null item keeps its place as an empty text, which lets checkKeys find a blank previous
        // key and name its position.
        items.emplace_back();
      } else if (isScalar(item)) {
        items.emplace_back(scalarText(item));
      } else {
        fail(key, name(key) + " entries must be texts, found " + kindOf(item));
      }
    }
    out = std::move(items);
  }

  // Calls field(name, key, value) for every pair of a mapping, refusing a field key given twice.
  template <class F>
  void mapping(fy_node* map, const std::set<std::string, std::less<>>& fields, F field) {
    std::set<std::string, std::less<>> seen;
    void* iter = nullptr;
    // Copied because the field callback can change `at` while this loop is still running, and
    // notices must name this section.
    const std::string here = at;
    while (fy_node_pair* pair = fy_node_mapping_iterate(map, &iter)) {
      fy_node* key = follow(fy_node_pair_key(pair));
      // An unknown key yields a notice and is skipped, once per occurrence. A key that is not a
      // scalar is skipped without one.
      if (isScalar(key) && !fields.count(scalarText(key))) noteUnknown(here, name(key), fields);
      if (!isScalar(key) || !fields.count(scalarText(key))) continue;
      // The first value has already been read at this point; the repeat is recorded as an error,
      // so neither value takes effect.
      if (!seen.insert(name(key)).second) {
        fail(key, "key \"" + name(key) + "\" is given twice");
        continue;
      }
      field(name(key), key, follow(fy_node_pair_value(pair)));
    }
  }

  // "upload/maxsize names no setting (did you mean upload/maxSize?)": the nearest setting of the
  // same section when it is near enough to be a slip.
  void noteUnknown(const std::string& here, const std::string& key,
                   const std::set<std::string, std::less<>>& fields) {
    std::string nearest;
    size_t best = SIZE_MAX;
    for (const auto& f : fields) {
      // With the strict comparison below, a tie goes to the name that sorts first in the set.
      size_t d = nameDistance(key, f);
      if (d < best) {
        best = d;
        nearest = f;
      }
    }
    std::string text = here + key + " names no setting";
    // The allowance grows with the name's length: 2 edits for names of up to 8 letters, 5 for the
    // 15 letters of "secretAccessKey". With no fields at all, `best` stays at SIZE_MAX and nothing
    // is suggested.
    if (best <= std::max<size_t>(2, nearest.size() / 3))
      text += " (did you mean " + here + nearest + "?)";
    unknown.push_back(std::move(text));
  }

  // False means there is nothing to descend into: a null section is no error and leaves its
  // settings to their defaults.
  bool section(fy_node* key, fy_node* v) {
    if (isNull(v)) return false;
    if (!isMapping(v)) {
      fail(key, name(key) + " must be a mapping, found " + kindOf(v));
      return false;
    }
    return true;
  }

  // The names directly under a section: its settings, and the sections that hold settings.
  static std::set<std::string, std::less<>> namesUnder(std::string_view prefix) {
    std::set<std::string, std::less<>> names;
    for (const auto& key : configKeys()) {
      if (!key.path.starts_with(prefix)) continue;
      // Takes the path element right after the prefix: "server/logSignatures" gives "server" under
      // "" and "logSignatures" under "server/". The set folds the repeats that sections produce.
      std::string_view rest = key.path.substr(prefix.size());
      names.emplace(rest.substr(0, rest.find('/')));
    }
    return names;
  }

  // A section's mapping ("" for the document's), each value read as its row in the table says.
  void decodeSection(fy_node* map, const std::string& prefix, Config& config) {
    // Must match the section being read, since notices and the credentials reader build their
    // paths from it.
    at = prefix;
    mapping(map, namesUnder(prefix), [&](const std::string& name, fy_node* key, fy_node* v) {
      std::string path = prefix + name;
      if (const ConfigKey* row = findConfigKey(path)) {
        // The accessor returns a reference into `config`, and the type of that reference picks the
        // `read` overload. A new field type in the table needs an overload here and one in Shown.
        return std::visit([&](auto field) { read(key, v, field(config)); }, row->field);
      }
      // mapping passes on only names from namesUnder, so a path without a row of its own is an
      // inner section.
      if (section(key, v)) decodeSection(v, path + "/", config);
      // The nested call left `at` on the inner section. Without this reset, a credentials list
      // read after an inner section would report its unknown keys under that section's path.
      at = prefix;
    });
  }

  void read(fy_node* key, fy_node* v, std::string& out) { text(key, v, out); }
  void read(fy_node* key, fy_node* v, int64_t& out) { integer(key, v, out); }
  void read(fy_node* key, fy_node* v, bool& out) { boolean(key, v, out); }
  void read(fy_node* key, fy_node* v, std::optional<bool>& out) { boolean(key, v, out); }
  void read(fy_node* key, fy_node* v, std::vector<std::string>& out) { list(key, v, out); }
  // A list of {accessKeyId, secretAccessKey} mappings.
  void read(fy_node* key, fy_node* v, std::vector<S3Credential>& out) {
    if (isNull(v)) return;
    if (!isSequence(v)) return fail(key, name(key) + " must be a list, found " + kindOf(v));
    std::vector<S3Credential> items;
    const std::string here = at;
    void* iter = nullptr;
    while (fy_node* listed = fy_node_sequence_iterate(v, &iter)) {
      fy_node* item = follow(listed);
      S3Credential credential;
      if (isMapping(item)) {
        // Makes an unknown key inside an entry read as "s3/credentials/..." in its notice.
        at = here + name(key) + "/";
        mapping(item, {"accessKeyId", "secretAccessKey"},
                [&](const std::string& f, fy_node* k, fy_node* x) {
                  text(k, x,
                       f == "accessKeyId" ? credential.AccessKeyId : credential.SecretAccessKey);
                });
        at = here;
      } else if (!isNull(item)) {
        fail(key, name(key) + " entries must be mappings, found " + kindOf(item));
      }
      // A null entry is kept as a credential with both halves empty, so checkKeys refuses it by
      // position instead of it vanishing from the list.
      items.push_back(std::move(credential));
    }
    out = std::move(items);
  }
  void read(fy_node* key, fy_node* v, std::optional<int64_t>& out) {
    if (isNull(v)) return;
    int64_t n = 0;
    integer(key, v, n);
    // A written 0 is stored as a present 0 and survives applyDefaults, unlike a plain integer.
    // After a failed read this also stores 0, but the recorded error discards the Config.
    out = n;
  }
};

}  // namespace

Result<void> checkYamlStream(std::string_view yaml_text) {
  YamlStream stream;
  return parseStream(yaml_text, stream);
}

Result<Config> decodeConfig(std::string_view yaml_text, std::vector<std::string>* notices) {
  YamlStream stream;
  if (auto parsed = parseStream(yaml_text, stream); !parsed) return parsed.error();
  Config config;
  // Settings come from the first document alone, though a syntax error anywhere in the stream has
  // already ended the call above.
  fy_node* root = stream.first ? follow(fy_document_root(stream.first)) : nullptr;
  if (isNull(root)) return config;
  if (!isMapping(root)) {
    return makeError("line " + std::to_string(std::max(lineOf(root), 1)) +
                     ": the document must be a mapping, found " + Decoder::kindOf(root));
  }
  Decoder d;
  d.decodeSection(root, "", config);
  if (!d.errors.empty()) {
    std::string text = "yaml: cannot decode the configuration:";
    for (const auto& e : d.errors) text += "\n  " + e;
    return makeError(text);
  }
  // Reached only on success: when decoding fails, the caller's vector keeps its earlier contents.
  if (notices) *notices = std::move(d.unknown);
  return config;
}

void applyDefaults(Config& c) {
  for (const auto& key : configKeys()) {
    // get_if matches only accessors that return a plain int64_t&, so optionals, booleans and lists
    // pass through untouched. A 0 written in the file cannot be told from an absent setting and
    // takes the default too.
    if (auto* f = std::get_if<int64_t& (*)(Config&)>(&key.field); f && (*f)(c) == 0) {
      (*f)(c) = key.number;
    }
    if (auto* f = std::get_if<std::string& (*)(Config&)>(&key.field); f && (*f)(c).empty()) {
      (*f)(c) = key.text;
    }
  }
}

bool logSignatures(const Config& c) {
  // The table stores a boolean default as a number, 0 for false. The lookup result is dereferenced
  // directly, so the table must keep a row under exactly this path; shutdownGrace relies on its
  // row likewise.
  return c.Server.LogSignatures.value_or(findConfigKey("server/logSignatures")->number != 0);
}

int64_t shutdownGrace(const Config& c) {
  return c.Server.ShutdownGrace.value_or(findConfigKey("server/shutdownGrace")->number);
}

namespace {

// A previous key left empty or blank (an item left behind while removing an old key) would let
// anyone sign: such a configuration is refused. The empty apikey keeps its warning at start.
Result<void> checkKeys(const Config& c) {
  const auto& keys = c.Signing.PreviousKeys;
  for (size_t i = 0; i < keys.size(); ++i) {
    // npos covers both an empty text and one made of blanks. Entries are counted from 1 in the
    // message: with "old" followed by " ", it names entry 2.
    if (keys[i].find_first_not_of(" \t\r\n") == std::string::npos) {
      return makeError("signing/previousKeys: entry " + std::to_string(i + 1) + " is empty");
    }
  }
  // A credential without its id or secret would let anyone who knows the other half sign.
  const auto& credentials = c.S3.Credentials;
  for (size_t i = 0; i < credentials.size(); ++i) {
    if (credentials[i].AccessKeyId.find_first_not_of(" \t\r\n") == std::string::npos ||
        credentials[i].SecretAccessKey.find_first_not_of(" \t\r\n") == std::string::npos) {
      return makeError("s3/credentials: entry " + std::to_string(i + 1) + " is empty");
    }
  }
  return {};
}

}  // namespace

Result<Config> readConfig(const std::string& file_name, std::vector<std::string>* notices) {
  std::string text;
  {
    std::ifstream in(file_name, std::ios::binary);
    struct stat st;
    if (!in) {
      // Copied at once, since building the message could change errno. A stream that failed
      // without setting it is reported as ENOENT.
      int err = errno;
      return makeError("read config " + file_name + ": open " + file_name + ": " +
                       errnoText(err ? err : ENOENT));
    }
    // POSIX lets a directory be opened for reading, so the open above can succeed on one; this
    // check gives it a clear error instead of an empty configuration.
    if (::stat(file_name.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return makeError("read config " + file_name + ": read " + file_name + ": " +
                       errnoText(EISDIR));
    }
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) {
      return makeError("read config " + file_name + ": read " + file_name + ": " + errnoText(EIO));
    }
    text = buf.str();
  }
  auto decoded = decodeConfig(text, notices);
  if (!decoded) return makeError("parse config: " + decoded.error().message);
  if (auto safe = checkKeys(*decoded); !safe) {
    return makeError("parse config: " + safe.error().message);
  }
  applyDefaults(*decoded);
  return *decoded;
}

Config loadConfig(const std::string& file_name) {
  auto config = readConfig(file_name);
  // The dereference below depends on logFatal ending the process, because a failed Result holds no
  // Config.
  if (!config) logFatal(config.error().message);
  return *config;
}

std::vector<std::string> configWarnings(const Config& config, std::vector<std::string> notices) {
  if (config.Upload.MaxSize == 0) {
    notices.emplace_back("upload/maxSize is 0: only empty files can be stored");
  }
  return notices;
}

namespace {

std::string flag(bool b) { return b ? "true" : "false"; }

// A setting's value as --check-config shows it.
struct Shown {
  // A visitor with one overload per accessor type. `c` is not const because the accessors take a
  // Config&, though the overloads only read through it.
  const ConfigKey& key;
  Config& c;
  std::string operator()(std::string& (*field)(Config&)) const {
    const std::string& v = field(c);
    // Tested before the value can be returned, so a secret's text stays out of the output: a key
    // of 24 bytes shows as "(set, 24 bytes)".
    if (key.secret) {
      return v.empty()             ? "(empty: anyone can sign requests)"
             : v == kExampleApiKey ? "(the example's placeholder: change it)"
                                   : "(set, " + std::to_string(v.size()) + " bytes)";
    }
    return v.empty() && !key.unset_note.empty() ? std::string(key.unset_note) : v;
  }
  std::string operator()(int64_t& (*field)(Config&)) const {
    int64_t v = field(c);
    // The note follows the number only when the value is zero or less: 0 with a note prints "0", a
    // space and the note, while 9000 prints alone.
    return std::to_string(v) + (v <= 0 && !key.unset_note.empty() ? " " : "") +
           std::string(v <= 0 ? key.unset_note : "");
  }
  std::string operator()(std::optional<int64_t>& (*field)(Config&)) const {
    // An absent value shows the table's default, the same number shutdownGrace falls back to.
    return std::to_string(field(c).value_or(key.number));
  }
  std::string operator()(bool& (*field)(Config&)) const { return flag(field(c)); }
  std::string operator()(std::optional<bool>& (*field)(Config&)) const {
    return flag(field(c).value_or(key.number != 0));
  }
  std::string operator()(std::vector<S3Credential>& (*field)(Config&)) const {
    // Just the count is shown, whatever the row's secret mark says, so neither ids nor secrets
    // appear.
    return "(" + std::to_string(field(c).size()) + " credentials)";
  }
  std::string operator()(std::vector<std::string>& (*field)(Config&)) const {
    const auto& items = field(c);
    if (key.secret) return "(" + std::to_string(items.size()) + " keys)";
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
    out += "]";
    if (items.empty() && !key.unset_note.empty()) out += " " + std::string(key.unset_note);
    return out;
  }
};

}  // namespace

std::string describeConfig(const Config& config) {
  Config c = config;  // the table's members are reached through a Config it may fill
  std::string out;
  std::vector<std::string_view> open;  // the sections of the last line: "server", "cors"
  // Rows of one section must stand together in the table; if another section came between them,
  // the section's heading would be printed twice.
  for (const auto& key : configKeys()) {
    std::vector<std::string_view> path;
    for (std::string_view rest = key.path;;) {
      size_t slash = rest.find('/');
      path.push_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    // Counts the leading sections shared with the previous line; the `+ 1` keeps the setting's own
    // name out. With "server", "cors" open and "server/logSignatures" next, it stops at 1: "cors"
    // is closed, no heading is printed, and the setting is indented by two spaces.
    size_t same = 0;
    while (same < open.size() && same + 1 < path.size() && open[same] == path[same]) ++same;
    open.resize(same);
    for (size_t depth = same; depth + 1 < path.size(); ++depth) {
      out += std::string(2 * depth, ' ') + std::string(path[depth]) + ":\n";
      open.push_back(path[depth]);
    }
    out += std::string(2 * (path.size() - 1), ' ') + std::string(path.back()) + ": " +
           std::visit(Shown{key, c}, key.field) + "\n";
  }
  return out;
}

}  // namespace ferrobin
