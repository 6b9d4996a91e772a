// Measures the Signature Version 4 verifier on a signing test suite laid out one case a folder
// (context.json; header-signed-request.txt and query-signed-request.txt, each with the canonical
// request, string to sign and signature expected of it). Each signed request is read as the
// server would see it; its canonical request, string to sign and signature are rebuilt and
// compared. Usage: sigv4_conformance SUITE_DIR. Prints the cases that differ and the counts.
// One case is expected to differ: post-sts-header-after adds a security token to the query after
// signing, which a verifier cannot tell from one that was signed (S3 signs every parameter but
// the signature).
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <vector>

#include "admission/signature.h"
#include "s3/sigv4.h"

namespace fs = std::filesystem;
using namespace ferrobin;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string jsonText(const std::string& json, const std::string& name) {
  std::smatch m;
  if (std::regex_search(json, m, std::regex("\"" + name + "\"\\s*:\\s*\"([^\"]*)\""))) return m[1];
  return "";
}

struct Request {
  std::string method, path, query, body;
  std::vector<HeaderField> headers;
};

// A request as the text shows it: request line, header lines (a line starting with a blank
// continues the one before), a blank line, the body.
Request readRequest(const std::string& text) {
  Request r;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  r.method = line.substr(0, sp1);
  std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  while (std::getline(in, line) && !line.empty()) {
    if ((line[0] == ' ' || line[0] == '\t') && !r.headers.empty()) {
      r.headers.back().value += "\n" + line;
      continue;
    }
    size_t colon = line.find(':');
    r.headers.push_back({line.substr(0, colon), line.substr(colon + 1)});
  }
  std::stringstream rest;
  rest << in.rdbuf();
  r.body = rest.str();
  return r;
}

// Checks one form ("header" or "query") of a case; prints what differs.
bool check(const fs::path& c, const std::string& form, const std::string& context) {
  Request r = readRequest(slurp(c / (form + "-signed-request.txt")));
  Result<SigV4Auth> auth = makeError("no signature");
  if (form == "query") {
    auth = parsePresignedQuery(r.query);
  } else {
    std::string authorization, date;
    for (const auto& h : r.headers) {
      if (h.name == "Authorization") authorization = h.value;
      if (h.name == "X-Amz-Date") date = h.value;
    }
    auth = parseAuthorizationHeader(authorization, date);
  }
  if (!auth) {
    std::cout << c.filename().string() << " " << form << ": " << auth.error().message << "\n";
    return false;
  }
  std::string payload = kEmptyPayloadSha256.data();
  for (const auto& h : r.headers) {
    if (h.name == "X-Amz-Content-Sha256" || h.name == "x-amz-content-sha256") payload = h.value;
  }
  if (context.find("\"sign_body\": true") != std::string::npos && form == "query") {
    payload = sha256Hex(r.body);  // a presigned form of a signed body carries no header for it
  }
  const bool normalize = context.find("\"normalize\": true") != std::string::npos;
  auto canonical =
      canonicalRequest(r.method, r.path, r.query, r.headers, *auth, payload, normalize);
  if (!canonical) {
    std::cout << c.filename().string() << " " << form << ": " << canonical.error().message << "\n";
    return false;
  }
  const std::string expected = slurp(c / (form + "-canonical-request.txt"));
  const std::string to_sign = stringToSign(*auth, *canonical);
  const std::string signature =
      sigV4Signature(jsonText(context, "secret_access_key"), *auth, to_sign);
  bool same = *canonical == expected && to_sign == slurp(c / (form + "-string-to-sign.txt")) &&
              signature == slurp(c / (form + "-signature.txt")) && signature == auth->signature;
  if (!same) {
    std::cout << c.filename().string() << " " << form << ": differs\n--- expected\n"
              << expected << "\n--- rebuilt\n"
              << *canonical << "\n";
  }
  return same;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: sigv4_conformance SUITE_DIR\n";
    return 2;
  }
  int passed = 0, failed = 0;
  for (const auto& e : fs::directory_iterator(fs::path(argv[1]) / "v4")) {
    if (!fs::exists(e.path() / "context.json")) continue;
    const std::string context = slurp(e.path() / "context.json");
    for (const char* form : {"header", "query"}) {
      if (!fs::exists(e.path() / (std::string(form) + "-signed-request.txt"))) continue;
      (check(e.path(), form, context) ? passed : failed)++;
    }
  }
  std::cout << "sigv4: " << passed << " signed requests verified, " << failed << " differ\n";
  return failed == 0 ? 0 : 1;
}
