#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/routes.h"

namespace ferrobin::cli {

// Exit statuses.
inline constexpr int kOk = 0;
inline constexpr int kRefused = 1;  // the server refused, or not every key was deleted
inline constexpr int kUsage = 2;
inline constexpr int kNetwork = 3;

struct Settings {
  std::string url = "http://127.0.0.1:9000";
  std::string api_key;
  bool json = false;  // results as JSON objects on standard output, for scripts
};

struct SignRequest {
  std::string key;
  std::string upload_id;
  int64_t part = 0;
  std::string content_type;
  std::string url_for;    // "", "put", "complete", "delete", "abort" or "parts"
  std::string action;     // default: the --url-for route's, else "upload"
  int64_t expires = 900;  // seconds the signature holds
  std::string body_file;  // a deletion's body, whose SHA-256 the signature binds
  std::string sha256;     // the Sha256 option: what the stored file or part must hash to
};

// What a signature grants: until when (Unix seconds), which route's action, and for a
// deletion the SHA-256 of its body. Every request the client signs carries one.
struct Grant {
  int64_t expires = 0;
  std::string action = {};  // the route's signed action, as the options carry it
  std::string body_sha256 = {};
  Action route = Action::kUpload;
};

// A grant of `route` for `lifetime_seconds` from now (15 minutes unless said otherwise).
Grant grantFor(Action route, int64_t lifetime_seconds = 900);

// The checksum a put sends with every part and with the whole file: the service checks each.
enum class Checksum { kCrc32c, kSha256, kNone };

struct PutRequest {
  std::string file;
  std::string key;
  uint64_t part_size = 0;  // 0: chosen for the file (see autoPartSize), 16 MiB for a stream
  int parallel = 4;
  bool quiet = false;
  std::string upload_id;       // go on with this upload (default: the one this file and key make)
  bool abort = false;          // abort the upload instead of sending
  int64_t stall_timeout = 30;  // seconds without progress after which a request is tried again
  int64_t retry_for = 300;     // seconds a part is tried again for
  Checksum checksum = Checksum::kCrc32c;
};

// The members of a request's options; those left empty are not written. (Every member has an
// initializer, so that designated initializers may leave any out.)
struct RequestOptions {
  std::string key = {};
  std::string upload_id = {};
  int64_t part = 0;
  std::string content_type = {};
  std::string sha256 = {};
  std::string crc32c = {};
  int64_t part_marker = 0;
  int64_t size = -1;  // the whole file's length, sent with its parts when known
};

// The options text for a request: only the members given, in the JSON writer's order.
std::string optionsText(const RequestOptions& options, const Grant& grant = {});

int runSign(const Settings& settings, const SignRequest& request);
int runPut(const Settings& settings, const PutRequest& request);
int runRemove(const Settings& settings, const std::vector<std::string>& keys);
int runAbort(const Settings& settings, const std::string& key, const std::string& upload_id);
int runHealth(const Settings& settings);

}  // namespace ferrobin::cli
