#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ferrobin::cli {

// Exit statuses.
inline constexpr int kOk = 0;
inline constexpr int kRefused = 1;  // the server refused, or not every key was deleted
inline constexpr int kUsage = 2;
inline constexpr int kNetwork = 3;

struct Settings {
  std::string url = "http://127.0.0.1:9000";
  std::string api_key;
};

struct SignRequest {
  std::string key;
  std::string upload_id;
  int64_t part = 0;
  std::string content_type;
  std::string url_for;  // "", "put", "complete" or "delete"
};

struct PutRequest {
  std::string file;
  std::string key;
  uint64_t part_size = 16u << 20;
  int parallel = 4;
  bool quiet = false;
};

// The options text for a request: only the members given, in the JSON writer's order.
std::string optionsText(const std::string& key, const std::string& upload_id, int64_t part,
                        const std::string& content_type);

int runSign(const Settings& settings, const SignRequest& request);
int runPut(const Settings& settings, const PutRequest& request);
int runRemove(const Settings& settings, const std::vector<std::string>& keys);
int runHealth(const Settings& settings);

}  // namespace ferrobin::cli
