/*
 * Holds the configuration's settings as one constant table and answers questions about it: the
 * whole table as a span, one row by its path, and a row's default as text. Each row pairs a path
 * with a captureless lambda that returns a reference to the member in whatever Config it is given,
 * so the table itself holds no configuration values. The lambda's return type also fixes the
 * setting's kind, because it selects the variant alternative in ConfigField. Default texts are
 * produced by visiting that variant, so kind and default are read from the same row.
 */
#include "config/config_keys.h"

#include <array>

namespace ferrobin {
namespace {

// In the order --check-config prints them: a section's own settings before its subsections.
const std::array<ConfigKey, 35> kKeys{{
    {"apikey", +[](Config& c) -> std::string& { return c.ApiKey; }, 0, "", "", true},
    {"server/port", +[](Config& c) -> int64_t& { return c.Server.Port; }, 9000},
    {"server/address", +[](Config& c) -> std::string& { return c.Server.Address; }, 0, "",
     "(every interface)"},
    {"server/readTimeout", +[](Config& c) -> int64_t& { return c.Server.ReadTimeout; }, 3600},
    {"server/writeTimeout", +[](Config& c) -> int64_t& { return c.Server.WriteTimeout; }, 3600},
    {"server/headerTimeout", +[](Config& c) -> int64_t& { return c.Server.HeaderTimeout; }, 0, "",
     "(none)"},
    {"server/trustedProxies",
     +[](Config& c) -> std::vector<std::string>& { return c.Server.TrustedProxies; }},
    {"server/logSignatures",
     +[](Config& c) -> std::optional<bool>& { return c.Server.LogSignatures; }, 1},
    {"server/shutdownGrace",
     +[](Config& c) -> std::optional<int64_t>& { return c.Server.ShutdownGrace; }, 30},
    {"server/metricsPort", +[](Config& c) -> int64_t& { return c.Server.MetricsPort; }, 0, "",
     "(off)"},
    {"server/cors/allowedOrigins",
     +[](Config& c) -> std::vector<std::string>& { return c.Server.Cors.AllowedOrigins; }, 0, "",
     "(off)"},
    {"server/cors/maxAge", +[](Config& c) -> int64_t& { return c.Server.Cors.MaxAge; }, 600},
    {"upload/maxSize", +[](Config& c) -> int64_t& { return c.Upload.MaxSize; }},
    {"upload/dir", +[](Config& c) -> std::string& { return c.Upload.Dir; }, 0, "./uploads"},
    {"upload/allowedFormats",
     +[](Config& c) -> std::vector<std::string>& { return c.Upload.AllowedFormats; }},
    {"upload/chunkTtl", +[](Config& c) -> int64_t& { return c.Upload.ChunkTtl; }, 86400},
    {"upload/privateChunkArea", +[](Config& c) -> bool& { return c.Upload.PrivateChunkArea; }},
    {"upload/durable", +[](Config& c) -> bool& { return c.Upload.Durable; }},
    {"signing/strict", +[](Config& c) -> bool& { return c.Signing.Strict; }},
    {"signing/maxLifetime", +[](Config& c) -> int64_t& { return c.Signing.MaxLifetime; }, 604800},
    {"signing/previousKeys",
     +[](Config& c) -> std::vector<std::string>& { return c.Signing.PreviousKeys; }, 0, "", "",
     true},
    {"notify/url", +[](Config& c) -> std::string& { return c.Notify.Url; }, 0, "", "(off)"},
    {"notify/secret", +[](Config& c) -> std::string& { return c.Notify.Secret; }, 0, "", "", true},
    {"notify/retryFor", +[](Config& c) -> int64_t& { return c.Notify.RetryFor; }, 86400},
    {"notify/timeout", +[](Config& c) -> int64_t& { return c.Notify.Timeout; }, 10},
    {"notify/before", +[](Config& c) -> std::string& { return c.Notify.Before; }, 0, "", "(off)"},
    {"notify/beforeFailure", +[](Config& c) -> std::string& { return c.Notify.BeforeFailure; }, 0,
     "refuse"},
    {"s3/port", +[](Config& c) -> int64_t& { return c.S3.Port; }, 0, "", "(off)"},
    {"s3/address", +[](Config& c) -> std::string& { return c.S3.Address; }, 0, "",
     "(every interface)"},
    {"s3/region", +[](Config& c) -> std::string& { return c.S3.Region; }, 0, "us-east-1"},
    {"s3/bucket", +[](Config& c) -> std::string& { return c.S3.Bucket; }, 0, "uploads"},
    {"s3/domain", +[](Config& c) -> std::string& { return c.S3.Domain; }, 0, "",
     "(path-style only)"},
    {"s3/cors/allowedOrigins",
     +[](Config& c) -> std::vector<std::string>& { return c.S3.Cors.AllowedOrigins; }, 0, "",
     "(off)"},
    {"s3/cors/maxAge", +[](Config& c) -> int64_t& { return c.S3.Cors.MaxAge; }, 600},
    {"s3/credentials", +[](Config& c) -> std::vector<S3Credential>& { return c.S3.Credentials; }, 0,
     "", "", true},
}};

// Visitor for std::visit in which only the type of the accessor pointer matters: the parameters
// are unnamed and the accessor is not called, so no Config is needed. It keeps a reference to the
// row, which must outlive the visit.
struct ShownDefault {
  const ConfigKey& key;
  std::string operator()(std::string& (*)(Config&)) const {
    // The row's unset_note plays no part here: server/address gives "(empty)" although its note is
    // "(every interface)", while upload/dir gives "./uploads".
    return key.text.empty() ? "(empty)" : std::string(key.text);
  }
  std::string operator()(std::vector<std::string>& (*)(Config&)) const { return "[]"; }
  std::string operator()(std::vector<S3Credential>& (*)(Config&)) const { return "[]"; }
  std::string operator()(bool& (*)(Config&)) const { return key.number ? "true" : "false"; }
  // An optional boolean shows what its reader assumes when it is absent: server/logSignatures has
  // number 1 and gives "true".
  std::string operator()(std::optional<bool>& (*)(Config&)) const {
    return key.number ? "true" : "false";
  }
  // Takes the alternatives without an exact overload above, int64_t and optional<int64_t>:
  // server/port gives "9000", upload/maxSize "0". A new alternative in ConfigField would also land
  // here and print its number unless it gets its own overload.
  std::string operator()(auto) const { return std::to_string(key.number); }
};

}  // namespace

std::span<const ConfigKey> configKeys() { return kKeys; }

// The result points into the static table, so callers may keep it and must not free it.
const ConfigKey* findConfigKey(std::string_view path) {
  for (const auto& key : kKeys) {
    // The whole path must match, case included: "server/port" finds its row, "server" and
    // "server/Port" do not. If two rows shared a path, the later one could not be reached.
    if (key.path == path) return &key;
  }
  return nullptr;
}

std::string shownDefault(const ConfigKey& key) { return std::visit(ShownDefault{key}, key.field); }

}  // namespace ferrobin
