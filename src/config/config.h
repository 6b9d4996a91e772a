#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ferrobin {

// Cross-origin requests from browsers; off while AllowedOrigins is empty.
struct CorsConfig {
  std::vector<std::string> AllowedOrigins;  // exact origins, or "*" for any
  int64_t MaxAge = 0;                       // seconds a preflight may be cached (0: 600)
};

struct ServerConfig {
  int64_t Port = 0;
  int64_t ReadTimeout = 0;   // seconds; zero or less means none
  int64_t WriteTimeout = 0;  // seconds; zero or less means none
  // Seconds to receive a request head, the wait for it included; zero or less means none.
  int64_t HeaderTimeout = 0;
  // Peers whose X-Forwarded-For / X-Real-IP headers are believed: IP addresses or CIDR ranges.
  std::vector<std::string> TrustedProxies;
  // Whether the request log shows signatures whole (absent: yes); false: 8 characters and "…".
  std::optional<bool> LogSignatures;
  // Seconds that requests in flight may take to finish once a stop is asked (absent: 30).
  std::optional<int64_t> ShutdownGrace;
  // The one IP address to listen on; empty (the default): every interface.
  std::string Address;
  CorsConfig Cors;
  // Port of the metrics listener on 127.0.0.1; 0 (the default): none.
  int64_t MetricsPort = 0;
};

struct UploadConfig {
  int64_t MaxSize = 0;
  std::string Dir;
  std::vector<std::string> AllowedFormats;
  int64_t ChunkTtl = 0;           // seconds
  bool PrivateChunkArea = false;  // keys whose first element is the chunk area are refused
  bool Durable = false;           // stores reach stable storage before they are answered
};

struct SigningConfig {
  bool Strict = false;                    // Expires and Action required, BodySha256 to delete
  int64_t MaxLifetime = 0;                // strict: seconds an Expires may lie ahead
  std::vector<std::string> PreviousKeys;  // signatures under these are accepted too
};

// A key of S3 clients: its id and its secret.
struct S3Credential {
  std::string AccessKeyId;
  std::string SecretAccessKey;
};

// Events posted to the application as files arrive and go; off while Url is empty.
struct NotifyConfig {
  std::string Url;            // where events are posted (http or https)
  std::string Secret;         // the key of each delivery's HMAC-SHA256 signature
  int64_t RetryFor = 0;       // seconds an event is retried (0: 86400)
  int64_t Timeout = 0;        // seconds one delivery may take (0: 10)
  std::string Before;         // the synchronous check before a store takes its name; empty: off
  std::string BeforeFailure;  // "refuse" or "accept": what a check without answer means
};

// The S3-compatible front over the same upload directory; off while Port is 0.
struct S3Config {
  int64_t Port = 0;
  std::string Address;  // the one IP address to listen on; empty: every interface
  std::string Region;   // the region clients sign for (default us-east-1)
  std::string Bucket;   // the one bucket's name, whose objects are the upload directory's files
  std::string Domain;   // virtual-hosted addressing ("<bucket>.<domain>") when set
  std::vector<S3Credential> Credentials;
  CorsConfig Cors;
};

struct Config {
  std::string ApiKey;
  ServerConfig Server;
  UploadConfig Upload;
  SigningConfig Signing;
  S3Config S3;
  NotifyConfig Notify;
};

// Whether a text is a well-formed YAML stream (every document of it), as the decoder reads it:
// the reader's first syntax error, "yaml: line N: ...", otherwise.
[[nodiscard]] Result<void> checkYamlStream(std::string_view yaml_text);

// Decodes a YAML text into a Config without applying defaults. Content errors are gathered, one
// line each ("line N: ..."); a syntax error stops at once. Keys that name no setting are ignored;
// `notices`, when given, receives a line for each ("upload/maxsize names no setting (did you mean
// upload/maxSize?)").
[[nodiscard]] Result<Config> decodeConfig(std::string_view yaml_text,
                                          std::vector<std::string>* notices = nullptr);

// Replaces zero integers and empty texts by their defaults (config_keys.cc: Port 9000,
// ReadTimeout 3600, Dir "./uploads", ...). Optional members stay absent: read them with the two
// functions below.
void applyDefaults(Config& config);

// Server.LogSignatures and Server.ShutdownGrace, their defaults where they are absent.
bool logSignatures(const Config& config);
int64_t shutdownGrace(const Config& config);

// Reads and decodes `file_name` and applies the defaults; the error text is the complete
// process-log message ("read config %s: %v" or "parse config: %v").
[[nodiscard]] Result<Config> readConfig(const std::string& file_name,
                                        std::vector<std::string>* notices = nullptr);

// What --check-config warns of beyond the settings: keys that name no setting, and settings
// that make the service refuse most of what it is for (maxSize 0: only empty files).
std::vector<std::string> configWarnings(const Config& config, std::vector<std::string> notices);

// readConfig, or the fatal process-log line and exit status 1.
Config loadConfig(const std::string& file_name);

// The API key of the shipped example configuration: a service started with it warns, as with an
// empty key, since anyone who read the example can sign requests.
inline constexpr const char* kExampleApiKey = "change-me-to-a-long-random-secret";

// Every setting in force, defaults filled in, one per line in the file's own layout; the API
// key and the previous keys as their lengths and count only, never their text.
std::string describeConfig(const Config& config);

}  // namespace ferrobin
