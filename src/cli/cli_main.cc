// ferrobin-cli: signs, uploads (in parallel parts, checked and resumable), aborts, deletes, and
// checks health.
#include <curl/curl.h>
#include <libfyaml.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "cli/commands.h"

using namespace ferrobin::cli;

namespace {

// The routes' signed actions, as --action takes them.
std::vector<std::string> signedActionNames() {
  std::vector<std::string> names;
  for (const auto& route : ferrobin::kRoutes) {
    if (!route.signed_action.empty()) names.emplace_back(route.signed_action);
  }
  return names;
}

// The routes --url-for prints: "put" for the upload route, the others by their actions.
std::vector<std::string> urlForNames() {
  std::vector<std::string> names = signedActionNames();
  for (auto& name : names) {
    if (name == ferrobin::routeOf(ferrobin::Action::kUpload).signed_action) name = "put";
  }
  return names;
}

// The API key comes from the environment or a file, never from the command line, where it would
// show in the process list and the shell history.
// The key in `path`: a file of the key alone (its first line), or a ferrobin configuration file
// (one with a top-level apikey), whose apikey is taken.
bool readKeyFile(const std::string& path, std::string& key) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  if (text.rfind("apikey:", 0) == 0 || text.find("\napikey:") != std::string::npos) {
    // Only the top-level apikey is wanted: the YAML reader finds it, the service's other
    // settings are no concern of the client.
    if (fy_document* doc = fy_document_build_from_string(nullptr, text.data(), text.size())) {
      fy_node* node = fy_node_by_path(fy_document_root(doc), "/apikey", FY_NT, FYNWF_DONT_FOLLOW);
      size_t length = 0;
      const char* value =
          node && fy_node_is_scalar(node) ? fy_node_get_scalar(node, &length) : nullptr;
      if (value) key.assign(value, length);
      fy_document_destroy(doc);
      if (value) return true;
    }
  }
  key = text.substr(0, text.find('\n'));
  while (!key.empty() && (key.back() == '\r' || key.back() == '\n')) key.pop_back();
  return true;
}

int usageError(const char* text) {
  std::fprintf(stderr, "error: %s\n", text);
  return kUsage;
}

// Refuses a number (as the transform before it left it) that is not above zero.
const CLI::Validator kAboveZero(
    [](std::string& value) {
      return value.find_first_not_of('0') == std::string::npos || value[0] == '-'
                 ? std::string("must be above zero")
                 : std::string();
    },
    "ABOVE ZERO");

// A size above zero: bytes, or with K, M or G (binary units), as CLI11 reads sizes.
CLI::Option* addSize(CLI::App* command, const std::string& name, uint64_t& bytes,
                     const std::string& help) {
  return command->add_option(name, bytes, help)
      ->transform(CLI::AsSizeValue(false))  // every unit binary: K is 1024
      ->check(kAboveZero);
}

// A time above zero: seconds, or a number followed by s, m, h or d ("90", "10m", "2h", "7d").
CLI::Option* addDuration(CLI::App* command, const std::string& name, int64_t& seconds,
                         const std::string& help) {
  static const std::map<std::string, int64_t> units{{"s", 1}, {"m", 60}, {"h", 3600}, {"d", 86400}};
  return command->add_option(name, seconds, help)
      ->transform(CLI::AsNumberWithUnit(units, CLI::AsNumberWithUnit::CASE_SENSITIVE))
      ->check(kAboveZero);
}

// The options every command shares, read from the environment first.
struct Common {
  Settings settings;
  std::string url_flag, key_file, key_given;
};

void addCommon(CLI::App& app, Common& c) {
  if (const char* url = std::getenv("FERROBIN_URL"); url && *url) c.settings.url = url;
  if (const char* key = std::getenv("FERROBIN_API_KEY")) c.settings.api_key = key;
  app.require_subcommand(1);
  app.fallthrough();  // --url and --api-key-file also after the command
  app.set_version_flag("--version", std::string("ferrobin-cli ") + FERROBIN_VERSION);
  app.add_option("--url", c.url_flag,
                 "service URL (default $FERROBIN_URL or http://127.0.0.1:9000)");
  app.add_option("--api-key-file", c.key_file,
                 "file holding the API key (default $FERROBIN_API_KEY)");
  app.add_option("--api-key", c.key_given,
                 "not taken: a key on the command line shows in the process list and the shell "
                 "history; set FERROBIN_API_KEY or use --api-key-file");
}

// The settings once the command line is read; the exit status of a usage error otherwise.
std::optional<int> finishCommon(Common& c) {
  if (!c.key_given.empty()) {
    return usageError(
        "--api-key is not taken: a key on the command line shows in the process list and the "
        "shell history; set FERROBIN_API_KEY or use --api-key-file");
  }
  if (!c.url_flag.empty()) c.settings.url = c.url_flag;
  if (!c.key_file.empty() && !readKeyFile(c.key_file, c.settings.api_key)) {
    std::fprintf(stderr, "error: cannot read the API key file %s\n", c.key_file.c_str());
    return kUsage;
  }
  return std::nullopt;
}

CLI::App* addSign(CLI::App& app, SignRequest& sign) {
  auto* cmd = app.add_subcommand("sign", "print a signed query string for curl");
  cmd->add_option("--key", sign.key, "the Key option (any for a deletion)");
  cmd->add_option("--upload-id", sign.upload_id, "the UploadId option");
  cmd->add_option("--part", sign.part, "the PartNumber option");
  cmd->add_option("--content-type", sign.content_type, "the ContentType option");
  cmd->add_option("--url-for", sign.url_for, "print the whole URL for a route")
      ->check(CLI::IsMember(urlForNames()));
  cmd->add_option("--action", sign.action,
                  "the route the signature is for (default: --url-for's, else upload)")
      ->check(CLI::IsMember(signedActionNames()));
  cmd->add_option("--sha256", sign.sha256,
                  "the Sha256 option: the stored file's or part's SHA-256, lowercase hex");
  addDuration(cmd, "--expires", sign.expires,
              "how long the signature is valid: 900, 10m, 2h, 7d (default 15m)");
  cmd->add_option("--body", sign.body_file,
                  "a deletion's body file: the signature binds its SHA-256");
  return cmd;
}

CLI::App* addPut(CLI::App& app, PutRequest& put, Settings& settings) {
  auto* cmd = app.add_subcommand("put", "upload FILE under KEY (parts above --part-size)");
  cmd->add_option("FILE", put.file,
                  "the file, or - for standard input; a stream (pipe, standard input) is sent "
                  "as it is read, with at most --parallel (at least 2) parts of --part-size in "
                  "memory, and cannot resume")
      ->required();
  cmd->add_option("KEY", put.key, "the key to store it under (default: FILE's base name)");
  addSize(cmd, "--part-size", put.part_size,
          "part size: bytes, or with K, M or G (binary units: 64M is 64 MiB); default: an "
          "eighth of the file, from 16M to 64M (16M for a stream), or the part size of the "
          "interrupted put this one goes on with");
  addDuration(cmd, "--stall-timeout", put.stall_timeout,
              "give a request up when nothing moved for this long, and try it again: 30, 30s, "
              "2m (default 30s)");
  addDuration(cmd, "--retry-for", put.retry_for,
              "how long a part is tried again after network failures, stalls and server "
              "errors: 90, 10m, 1h (default 5m)");
  cmd->add_option("--parallel", put.parallel, "parts sent at a time (default 4)")
      ->check(CLI::Range(1, 64));
  cmd->add_option("--checksum", put.checksum,
                  "the checksum sent with every part and the whole file, which the service "
                  "checks: crc32c (the default; the whole file's composed from the parts'), "
                  "sha256, or none")
      ->transform(
          CLI::CheckedTransformer(std::map<std::string, Checksum>{{"crc32c", Checksum::kCrc32c},
                                                                  {"sha256", Checksum::kSha256},
                                                                  {"none", Checksum::kNone}}));
  cmd->add_flag("--quiet", put.quiet, "no progress bar or summary");
  cmd->add_flag("--json", settings.json, "the result as one JSON object on standard output");
  cmd->add_option("--upload-id", put.upload_id,
                  "go on with this upload (default: the one this file, key and part size make)");
  cmd->add_flag("--abort", put.abort,
                "remove the parts an interrupted put of FILE to KEY left on the service");
  return cmd;
}

// put, once its key is settled: FILE's base name unless given.
int putCommand(const Settings& settings, PutRequest put) {
  if (put.key.empty() && put.file == "-") {
    return usageError("KEY is needed when FILE is standard input");
  }
  if (put.key.empty()) put.key = std::filesystem::path(put.file).filename().string();
  if (put.key.empty()) return usageError("KEY is needed: FILE has no base name");
  return runPut(settings, put);
}

// The program: parses the command line and runs the command.
int run(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CLI::App app{"ferrobin-cli: client of the ferrobin upload service"};
  Common common;
  addCommon(app, common);
  Settings& settings = common.settings;
  SignRequest sign;
  auto* sign_cmd = addSign(app, sign);
  PutRequest put;
  auto* put_cmd = addPut(app, put, settings);

  std::string abort_key, abort_id;
  auto* abort_cmd = app.add_subcommand("abort", "remove the parts of an unfinished upload");
  abort_cmd->add_option("KEY", abort_key, "the upload's key")->required();
  abort_cmd->add_option("--upload-id", abort_id, "the upload's id")->required();
  abort_cmd->add_flag("--json", settings.json, "the result as one JSON object on standard output");

  std::vector<std::string> keys;
  auto* rm_cmd = app.add_subcommand("rm", "delete keys in one batch");
  rm_cmd->add_option("KEY", keys, "the keys to delete")->required();
  rm_cmd->add_flag("--json", settings.json,
                   "one JSON object per key on standard output, instead of the lines");

  auto* health_cmd = app.add_subcommand("health", "print the service's health answer");
  health_cmd->add_flag("--json", settings.json,
                       "the answer as one JSON object, or an object with \"error\"");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? 0 : kUsage;
  }
  if (auto refused = finishCommon(common)) return *refused;
  if (*sign_cmd) return runSign(settings, sign);
  if (*put_cmd) return putCommand(settings, put);
  if (*rm_cmd) return runRemove(settings, keys);
  if (*abort_cmd) return runAbort(settings, abort_key, abort_id);
  if (*health_cmd) return runHealth(settings);
  return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {  // the program's edge: nothing below is meant to throw
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
}
