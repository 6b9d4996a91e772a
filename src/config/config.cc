#include "config/config.h"

#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <sstream>

#include "base/process_log.h"
#include "base/utf8.h"

namespace ferrobin {
namespace {

class Decoder {
 public:
  std::vector<std::string> errors;

  void fail(const YAML::Node& at, const std::string& what) {
    int line = at.Mark().line;
    errors.push_back("line " + std::to_string(line < 0 ? 0 : line + 1) + ": " + what);
  }

  static std::string kindOf(const YAML::Node& n) {
    if (n.IsSequence()) return "a list";
    if (n.IsMap()) return "a mapping";
    if (n.IsScalar()) return "\"" + n.Scalar() + "\"";
    return "null";
  }

  void text(const YAML::Node& key, const YAML::Node& v, std::string& out) {
    if (v.IsNull()) return;
    if (!v.IsScalar()) return fail(key, key.Scalar() + " must be a text, found " + kindOf(v));
    out = v.Scalar();
  }

  void integer(const YAML::Node& key, const YAML::Node& v, int64_t& out) {
    if (v.IsNull()) return;
    const std::string& tag = v.Tag();
    bool plain = tag == "?" || tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float";
    if (!v.IsScalar() || !plain) {
      return fail(key, key.Scalar() + " must be an integer, found " +
                           (v.IsScalar() ? "the quoted text " : "") + kindOf(v));
    }
    auto n = parseInteger(v.Scalar());
    if (!n) return fail(key, key.Scalar() + " must be an integer, found " + kindOf(v));
    out = *n;
  }

  void list(const YAML::Node& key, const YAML::Node& v, std::vector<std::string>& out) {
    if (v.IsNull()) return;
    if (!v.IsSequence()) return fail(key, key.Scalar() + " must be a list, found " + kindOf(v));
    std::vector<std::string> items;
    for (const auto& item : v) {
      if (item.IsNull()) {
        items.emplace_back();
      } else if (item.IsScalar()) {
        items.push_back(item.Scalar());
      } else {
        fail(key, key.Scalar() + " entries must be texts, found " + kindOf(item));
      }
    }
    out = std::move(items);
  }

  // A YAML integer: optional sign, then decimal, 0x, 0o, 0b or leading-0 octal digits, with
  // underscores between digits; or a number with a fraction or exponent, cut toward zero.
  static std::optional<int64_t> parseInteger(std::string s) {
    if (s.empty() || s.front() == '_' || s.back() == '_') return std::nullopt;
    std::string digits;
    for (char c : s) {
      if (c != '_') digits += c;
    }
    if (s.find("__") != std::string::npos) return std::nullopt;
    if (auto n = parseWhole(digits)) return n;
    if (!isYamlFloat(digits)) return std::nullopt;
    errno = 0;
    double d = std::strtod(digits.c_str(), nullptr);
    if (!std::isfinite(d)) return std::nullopt;
    d = std::trunc(d);
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
    return static_cast<int64_t>(d);
  }

  // [-+]? ( \.[0-9]+ | [0-9]+ ( \.[0-9]* )? ) ( [eE][-+]?[0-9]+ )?
  static bool isYamlFloat(std::string_view s) {
    size_t i = 0;
    auto digits = [&] {
      size_t start = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
      return i - start;
    };
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i < s.size() && s[i] == '.') {
      ++i;
      if (digits() == 0) return false;
    } else {
      if (digits() == 0) return false;
      if (i < s.size() && s[i] == '.') {
        ++i;
        digits();
      }
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      if (digits() == 0) return false;
    }
    return i == s.size();
  }

  static std::optional<int64_t> parseWhole(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
      negative = s[0] == '-';
      s.remove_prefix(1);
    }
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
      base = 16;
      s.remove_prefix(2);
    } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() > 1 && s[0] == '0') {
      base = 8;
      s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    unsigned __int128 value = 0;
    for (char c : s) {
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return std::nullopt;
      }
      if (d >= base) return std::nullopt;
      value = value * base + d;
      if (value > (static_cast<unsigned __int128>(1) << 64)) return std::nullopt;
    }
    const unsigned __int128 limit = static_cast<unsigned __int128>(1) << 63;
    if (negative) {
      if (value > limit) return std::nullopt;
      return static_cast<int64_t>(-static_cast<__int128>(value));
    }
    if (value >= limit) return std::nullopt;
    return static_cast<int64_t>(value);
  }

  // Calls field(name, key, value) for every pair of a mapping, refusing a field key given twice.
  template <class F>
  void mapping(const YAML::Node& map, const std::set<std::string>& fields, F field) {
    std::set<std::string> seen;
    for (const auto& pair : map) {
      const YAML::Node& key = pair.first;
      if (!key.IsScalar() || !fields.count(key.Scalar())) continue;
      if (!seen.insert(key.Scalar()).second) {
        fail(key, "key \"" + key.Scalar() + "\" is given twice");
        continue;
      }
      field(key.Scalar(), key, pair.second);
    }
  }

  void section(const YAML::Node& key, const YAML::Node& v, bool& is_map) {
    is_map = false;
    if (v.IsNull()) return;
    if (!v.IsMap()) return fail(key, key.Scalar() + " must be a mapping, found " + kindOf(v));
    is_map = true;
  }
};

}  // namespace

Result<Config> decodeConfig(std::string_view yaml_text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml_text));
  } catch (const YAML::Exception& e) {
    return makeError("yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
  }
  Config config;
  Decoder d;
  if (root.IsNull() || !root.IsDefined()) return config;
  if (!root.IsMap()) {
    return makeError("line " + std::to_string(root.Mark().line + 1) +
                     ": the document must be a mapping, found " + Decoder::kindOf(root));
  }
  try {
    d.mapping(root, {"apikey", "server", "upload"},
              [&](const std::string& name, const YAML::Node& key, const YAML::Node& v) {
                bool is_map;
                if (name == "apikey") return d.text(key, v, config.ApiKey);
                d.section(key, v, is_map);
                if (!is_map) return;
                if (name == "server") {
                  d.mapping(v, {"port", "readTimeout", "writeTimeout", "trustedProxies"},
                            [&](const std::string& f, const YAML::Node& k, const YAML::Node& x) {
                              ServerConfig& s = config.Server;
                              if (f == "port") return d.integer(k, x, s.Port);
                              if (f == "readTimeout") return d.integer(k, x, s.ReadTimeout);
                              if (f == "writeTimeout") return d.integer(k, x, s.WriteTimeout);
                              d.list(k, x, s.TrustedProxies);
                            });
                  return;
                }
                d.mapping(v, {"maxSize", "dir", "allowedFormats", "chunkTtl"},
                          [&](const std::string& f, const YAML::Node& k, const YAML::Node& x) {
                            UploadConfig& u = config.Upload;
                            if (f == "maxSize") return d.integer(k, x, u.MaxSize);
                            if (f == "dir") return d.text(k, x, u.Dir);
                            if (f == "chunkTtl") return d.integer(k, x, u.ChunkTtl);
                            d.list(k, x, u.AllowedFormats);
                          });
              });
  } catch (const YAML::Exception& e) {
    return makeError("yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
  }
  if (!d.errors.empty()) {
    std::string text = "yaml: cannot decode the configuration:";
    for (const auto& e : d.errors) text += "\n  " + e;
    return makeError(text);
  }
  return config;
}

void applyDefaults(Config& c) {
  if (c.Server.Port == 0) c.Server.Port = 9000;
  if (c.Server.ReadTimeout == 0) c.Server.ReadTimeout = 3600;
  if (c.Server.WriteTimeout == 0) c.Server.WriteTimeout = 3600;
  if (c.Upload.Dir.empty()) c.Upload.Dir = "./uploads";
  if (c.Upload.ChunkTtl == 0) c.Upload.ChunkTtl = 86400;
}

Result<Config> readConfig(const std::string& file_name) {
  std::string text;
  {
    std::ifstream in(file_name, std::ios::binary);
    struct stat st;
    if (!in) {
      int err = errno;
      return makeError("read config " + file_name + ": open " + file_name + ": " +
                       errnoText(err ? err : ENOENT));
    }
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
  auto decoded = decodeConfig(text);
  if (!decoded) return makeError("parse config: " + decoded.error().message);
  applyDefaults(*decoded);
  return *decoded;
}

Config loadConfig(const std::string& file_name) {
  auto config = readConfig(file_name);
  if (!config) logFatal(config.error().message);
  return *config;
}

}  // namespace ferrobin
