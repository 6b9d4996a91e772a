// ferrobin-cli: signs, uploads (in parallel parts, checked and resumable), aborts, deletes, and
// checks health.
#include <curl/curl.h>
#include <libfyaml.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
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

// The program: parses the command line and runs the command.
int run(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Settings settings;
  if (const char* url = std::getenv("FERROBIN_URL"); url && *url) settings.url = url;
  if (const char* key = std::getenv("FERROBIN_API_KEY")) settings.api_key = key;

  CLI::App app{"ferrobin-cli: client of the ferrobin upload service"};
  app.require_subcommand(1);
  app.fallthrough();  // --url and --api-key-file also after the command
  app.set_version_flag("--version", std::string("ferrobin-cli ") + FERROBIN_VERSION);
  std::string url_flag, key_file, key_given;
  app.add_option("--url", url_flag, "service URL (default $FERROBIN_URL or http://127.0.0.1:9000)");
  app.add_option("--api-key-file", key_file,
                 "file holding the API key (default $FERROBIN_API_KEY)");
  app.add_option("--api-key", key_given,
                 "not taken: a key on the command line shows in the process list and the shell "
                 "history; set FERROBIN_API_KEY or use --api-key-file");

  SignRequest sign;
  auto* sign_cmd = app.add_subcommand("sign", "print a signed query string for curl");
  sign_cmd->add_option("--key", sign.key, "the Key option (any for a deletion)");
  sign_cmd->add_option("--upload-id", sign.upload_id, "the UploadId option");
  sign_cmd->add_option("--part", sign.part, "the PartNumber option");
  sign_cmd->add_option("--content-type", sign.content_type, "the ContentType option");
  sign_cmd->add_option("--url-for", sign.url_for, "print the whole URL for a route")
      ->check(CLI::IsMember(urlForNames()));
  sign_cmd
      ->add_option("--action", sign.action,
                   "the route the signature is for (default: --url-for's, else upload)")
      ->check(CLI::IsMember(signedActionNames()));
  sign_cmd->add_option("--sha256", sign.sha256,
                       "the Sha256 option: the stored file's or part's SHA-256, lowercase hex");
  sign_cmd->add_option("--expires", sign.expires,
                       "how long the signature is valid: 900, 10m, 2h, 7d (default 15m)");
  sign_cmd->add_option("--body", sign.body_file,
                       "a deletion's body file: the signature binds its SHA-256");

  PutRequest put;
  auto* put_cmd = app.add_subcommand("put", "upload FILE under KEY (parts above --part-size)");
  put_cmd
      ->add_option("FILE", put.file,
                   "the file, or - for standard input; a stream (pipe, standard input) is sent "
                   "as it is read, with at most --parallel (at least 2) parts of --part-size in "
                   "memory, and cannot resume")
      ->required();
  put_cmd->add_option("KEY", put.key, "the key to store it under (default: FILE's base name)");
  std::string part_size = "16M", stall_timeout = "30s", retry_for = "5m";
  put_cmd->add_option("--part-size", part_size,
                      "part size: bytes, or with K, M or G (binary units: 64M is 64 MiB; "
                      "default 16M)");
  put_cmd->add_option("--stall-timeout", stall_timeout,
                      "give a request up when nothing moved for this long, and try it again: "
                      "30, 30s, 2m (default 30s)");
  put_cmd->add_option("--retry-for", retry_for,
                      "how long a part is tried again after network failures, stalls and server "
                      "errors: 90, 10m, 1h (default 5m)");
  put_cmd->add_option("--parallel", put.parallel, "parts sent at a time (default 4)")
      ->check(CLI::Range(1, 64));
  put_cmd
      ->add_option("--checksum", put.checksum,
                   "the checksum sent with every part and the whole file, which the service "
                   "checks: crc32c (the default; the whole file's composed from the parts'), "
                   "sha256, or none")
      ->transform(
          CLI::CheckedTransformer(std::map<std::string, Checksum>{{"crc32c", Checksum::kCrc32c},
                                                                  {"sha256", Checksum::kSha256},
                                                                  {"none", Checksum::kNone}}));
  put_cmd->add_flag("--quiet", put.quiet, "no progress bar or summary");
  put_cmd->add_flag("--json", settings.json, "the result as one JSON object on standard output");
  put_cmd->add_option(
      "--upload-id", put.upload_id,
      "go on with this upload (default: the one this file, key and part size make)");
  put_cmd->add_flag("--abort", put.abort,
                    "remove the parts an interrupted put of FILE to KEY left on the service");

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
  if (!key_given.empty()) {
    return usageError(
        "--api-key is not taken: a key on the command line shows in the process list and the "
        "shell history; set FERROBIN_API_KEY or use --api-key-file");
  }
  if (!url_flag.empty()) settings.url = url_flag;
  if (!key_file.empty() && !readKeyFile(key_file, settings.api_key)) {
    std::fprintf(stderr, "error: cannot read the API key file %s\n", key_file.c_str());
    return kUsage;
  }
  if (*sign_cmd) return runSign(settings, sign);
  if (*put_cmd) {
    auto size = parseSize(part_size);
    auto stall = parseLifetime(stall_timeout);
    auto retry = parseLifetime(retry_for);
    if (!size) return usageError("--part-size takes a size such as 1048576, 512K, 64M or 1G");
    if (!stall) return usageError("--stall-timeout takes a time such as 30, 30s or 2m");
    if (!retry) return usageError("--retry-for takes a time such as 90, 10m or 1h");
    if (put.key.empty() && put.file == "-") {
      return usageError("KEY is needed when FILE is standard input");
    }
    if (put.key.empty()) put.key = std::filesystem::path(put.file).filename().string();
    if (put.key.empty()) return usageError("KEY is needed: FILE has no base name");
    put.part_size = *size;
    put.stall_timeout = *stall;
    put.retry_for = *retry;
    return runPut(settings, put);
  }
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
