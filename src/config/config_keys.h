#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.h"

namespace ferrobin {

// Every setting of the configuration file in one table: its path, the member it fills, its
// default and how --check-config shows it. The decoder, applyDefaults, --check-config and (by a
// test) the README's table of settings are read from it, so a new setting is a member of Config
// and one row here.
using ConfigField =
    std::variant<std::string& (*)(Config&), int64_t& (*)(Config&),
                 std::optional<int64_t>& (*)(Config&), bool& (*)(Config&),
                 std::optional<bool>& (*)(Config&), std::vector<std::string>& (*)(Config&),
                 std::vector<S3Credential>& (*)(Config&)>;

struct ConfigKey {
  std::string_view path;  // "server/cors/maxAge"
  ConfigField field;
  // Integers and texts: what a zero or empty value is replaced by (0 or "": none). Optional
  // members keep their absence; this is then what their reader takes for it. Booleans: 0 or 1.
  int64_t number = 0;
  std::string_view text = {};
  // --check-config: what follows a zero or empty value ("(off)"), and whether the value is a
  // secret shown only by its size or count.
  std::string_view unset_note = {};
  bool secret = false;
};

std::span<const ConfigKey> configKeys();

// The row of a setting's path; null for a path that names none.
const ConfigKey* findConfigKey(std::string_view path);

// The default as the README's table writes it: "9000", "./uploads", "(empty)", "[]", "true".
std::string shownDefault(const ConfigKey& key);

}  // namespace ferrobin
