/*
 * Decides whether a request was signed with the secret of the access key it names. verifySigV4
 * drives the rest: it reads the claims from the Authorization header or the query into a
 * SigV4Auth, looks up the secret and checks the times. It then rebuilds the signature through
 * canonicalRequest, stringToSign and sigV4Signature, each taking the result of the one before, and
 * compares it with the one sent. The parsers check the form of the claims, while the checks
 * against the clock and between fields are left to verifySigV4. The only state shared between
 * calls is the map of derived keys in signingKey, guarded by its mutex.
 */
#include "s3/sigv4.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <utility>

#include "base/percent.h"
#include "base/text.h"

namespace ferrobin {
namespace {

using Key = std::array<unsigned char, 32>;

// A Key is as long as a SHA-256 digest, 32 bytes, so the result fills it exactly.
Key hmac(const unsigned char* key, size_t key_size, std::string_view message) {
  Key out{};
  unsigned int size = 0;
  HMAC(EVP_sha256(), key, static_cast<int>(key_size),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &size);
  return out;
}

// Lets the result of one step be the key of the next, which is how signingKey chains them.
Key hmac(const Key& key, std::string_view message) { return hmac(key.data(), key.size(), message); }

std::string sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return lowerHex(digest, sizeof digest);
}

// The signing key of a secret for a day, region and service, derived once and kept.
Key signingKey(std::string_view secret, const SigV4Auth& auth) {
  // Shared by all threads that verify requests, so both the lookup and the insertion hold the
  // mutex.
  static std::mutex mutex;
  static std::map<std::string, Key, std::less<>> keys;
  // The NUL between the fields keeps different splits apart: region "ab" with service "c" must not
  // find the key of region "a" with service "bc".
  std::string name =
      std::string(secret) + '\0' + auth.date + '\0' + auth.region + '\0' + auth.service;
  {
    std::lock_guard lock(mutex);
    // The key is returned by value, copied while the lock is held, so a later clear() cannot pull
    // it from under the caller.
    if (auto found = keys.find(name); found != keys.end()) return found->second;
  }
  const std::string first = "AWS4" + std::string(secret);
  // Derived without the lock, so other threads are not held up by the hashing. Two threads may
  // derive the same key at once; the results are equal, and emplace keeps the one that came first.
  // The order of day, region, service and terminator is fixed by the signing scheme, and another
  // order gives another key.
  Key key = hmac(reinterpret_cast<const unsigned char*>(first.data()), first.size(), auth.date);
  key = hmac(key, auth.region);
  key = hmac(key, auth.service);
  key = hmac(key, "aws4_request");
  std::lock_guard lock(mutex);
  // Bounds the map at 256 entries by dropping them all. It costs only new derivations, as entries
  // hold nothing that cannot be computed again.
  if (keys.size() >= 256) keys.clear();  // a new day, or many keys: derive again
  keys.emplace(std::move(name), key);
  return key;
}

// A piece of a path or query decoded; the piece itself when it holds a malformed escape.
std::string decoded(std::string_view piece) {
  std::string out;
  if (!percentDecode(piece, out, PlusMeans::kPlus)) return std::string(piece);
  return out;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A header value as signed: trimmed, each run of blanks inside made one space.
std::string signedValue(std::string_view value) {
  std::string out;
  bool blank = false;
  for (char c : value) {
    if (isBlank(c)) {
      // Only notes that a space is due; it is written when another character follows. Blanks at
      // the start are dropped because out is still empty, those at the end because nothing
      // follows: "  a \t b " becomes "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// Splits "a=b, c=d" parameters of an Authorization header.
std::map<std::string, std::string, std::less<>> headerParameters(std::string_view text) {
  std::map<std::string, std::string, std::less<>> params;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view piece = trimBlanks(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    size_t eq = piece.find('=');
    // A piece without "=" is skipped, not refused; the caller notices when a parameter it needs is
    // absent. The split is at the first "=", so a value may hold more of them, and emplace keeps
    // the first of a repeated name.
    if (eq == std::string_view::npos) continue;
    params.emplace(std::string(trimBlanks(piece.substr(0, eq))),
                   std::string(trimBlanks(piece.substr(eq + 1))));
  }
  return params;
}

// "AK/DATE/REGION/SERVICE/aws4_request" into `auth`.
Result<void> readCredential(std::string_view credential, SigV4Auth& auth) {
  std::vector<std::string> parts;
  for (size_t at = 0;;) {
    size_t slash = credential.find('/', at);
    // At the last part slash is npos, and slash - at is still at least as long as what remains, so
    // substr takes the rest.
    parts.emplace_back(credential.substr(at, slash - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  // Exactly five parts, so an access key with a slash in it is refused. Of the date only the
  // length is checked here; verifySigV4 later compares it with the day of X-Amz-Date, whose digits
  // are checked. `auth` is written only after this test passes.
  if (parts.size() != 5 || parts[4] != "aws4_request" || parts[0].empty() || parts[1].size() != 8) {
    return makeError(ErrorKind::kBadRequest, "malformed credential");
  }
  auth.access_key = parts[0];
  auth.date = parts[1];
  auth.region = parts[2];
  auth.service = parts[3];
  return {};
}

// Splits at ";" and keeps the listed order, which the canonical request repeats. Empty names are
// dropped: "Host;;X-Amz-Date" gives "host" and "x-amz-date", and an empty list gives no names.
std::vector<std::string> headerNames(std::string_view list) {
  std::vector<std::string> names;
  for (size_t at = 0; at <= list.size();) {
    size_t semi = list.find(';', at);
    std::string name(list.substr(at, semi - at));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!name.empty()) names.push_back(std::move(name));
    if (semi == std::string_view::npos) break;
    at = semi + 1;
  }
  return names;
}

// Upper case is refused because the computed signature is lower case and compared byte by byte.
// The fixed length is also what lets verifySigV4 compare 64 bytes without another size check.
bool isHex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The query's parameters, decoded, in their order.
std::vector<std::pair<std::string, std::string>> queryParameters(std::string_view raw_query) {
  std::vector<std::pair<std::string, std::string>> params;
  while (!raw_query.empty()) {
    size_t amp = raw_query.find('&');
    std::string_view piece = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    // A name without "=" gets an empty value, so "uploads" becomes "uploads=" in the canonical
    // query, as the scheme requires.
    params.emplace_back(decoded(piece.substr(0, eq)),
                        eq == std::string_view::npos ? "" : decoded(piece.substr(eq + 1)));
  }
  return params;
}

}  // namespace

std::string SigV4Auth::scope() const {
  return date + "/" + region + "/" + service + "/aws4_request";
}

Result<SigV4Auth> parseAuthorizationHeader(std::string_view value, std::string_view amz_date) {
  // The size test comes before the index, so a value that is just the algorithm name is not read
  // past its end. The blank is required so that a longer name with the same beginning does not
  // pass.
  if (value.substr(0, kSigV4Algorithm.size()) != kSigV4Algorithm ||
      value.size() == kSigV4Algorithm.size() || !isBlank(value[kSigV4Algorithm.size()])) {
    return makeError(ErrorKind::kBadRequest, "unsupported authorization type");
  }
  auto params = headerParameters(value.substr(kSigV4Algorithm.size() + 1));
  SigV4Auth auth;
  auto credential = params.find("Credential");
  auto headers = params.find("SignedHeaders");
  auto signature = params.find("Signature");
  if (credential == params.end() || headers == params.end() || signature == params.end()) {
    return makeError(ErrorKind::kBadRequest, "authorization header is malformed");
  }
  if (auto r = readCredential(credential->second, auth); !r) return r.error();
  auth.signed_headers = headerNames(headers->second);
  auth.signature = signature->second;
  // Kept as received, even when empty or malformed; verifySigV4 checks it before it is relied on.
  auth.amz_date = std::string(amz_date);
  if (!isHex64(auth.signature) || auth.signed_headers.empty()) {
    return makeError(ErrorKind::kBadRequest, "authorization header is malformed");
  }
  return auth;
}

Result<SigV4Auth> parsePresignedQuery(std::string_view raw_query) {
  std::map<std::string, std::string, std::less<>> found;
  for (auto& [name, value] : queryParameters(raw_query)) {
    // Of a repeated parameter the last value stays. canonicalQuery reads the raw query on its own
    // and keeps every occurrence.
    if (name.rfind("X-Amz-", 0) == 0) found[name] = value;
  }
  // The pointers lead into `found`, which must not change while they are in use; null means the
  // parameter is absent.
  auto get = [&](std::string_view name) -> const std::string* {
    auto it = found.find(name);
    return it == found.end() ? nullptr : &it->second;
  };
  const std::string* algorithm = get("X-Amz-Algorithm");
  const std::string* credential = get("X-Amz-Credential");
  const std::string* date = get("X-Amz-Date");
  const std::string* expires = get("X-Amz-Expires");
  const std::string* headers = get("X-Amz-SignedHeaders");
  const std::string* signature = get("X-Amz-Signature");
  if (!algorithm || *algorithm != kSigV4Algorithm || !credential || !date || !expires || !headers ||
      !signature) {
    return makeError(ErrorKind::kBadRequest, "presigned query is incomplete");
  }
  SigV4Auth auth;
  if (auto r = readCredential(*credential, auth); !r) return r.error();
  auto seconds = parseInt64(*expires);
  // Only the lower bound is checked here; verifySigV4 applies the upper one.
  if (!seconds || *seconds < 0) {
    return makeError(ErrorKind::kBadRequest, "X-Amz-Expires must be a number of seconds");
  }
  auth.expires = *seconds;
  auth.amz_date = *date;
  auth.signed_headers = headerNames(*headers);
  auth.signature = *signature;
  auth.presigned = true;
  if (!isHex64(auth.signature)) {
    return makeError(ErrorKind::kBadRequest, "X-Amz-Signature is malformed");
  }
  return auth;
}

std::string canonicalUri(std::string_view raw_path, bool normalize) {
  std::vector<std::string> segments;
  for (size_t at = 0; at <= raw_path.size();) {
    size_t slash = raw_path.find('/', at);
    // The path is split before decoding, so an escaped slash stays inside its segment and does not
    // become a separator.
    segments.push_back(decoded(raw_path.substr(at, slash - at)));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  if (normalize) {
    // Noted before the loop, which drops empty segments and with them the sign of a closing slash.
    const bool trailing = segments.size() > 1 && segments.back().empty();
    std::vector<std::string> kept;
    for (auto& segment : segments) {
      if (segment.empty() || segment == ".") continue;
      if (segment == "..") {
        // A ".." with nothing before it is ignored, so the path cannot climb above the root:
        // "/../a/../b" gives "/b".
        if (!kept.empty()) kept.pop_back();
        continue;
      }
      kept.push_back(std::move(segment));
    }
    std::string out;
    for (const auto& segment : kept) out += "/" + percentEncode(segment);
    if (out.empty() || trailing) out += "/";
    return out;
  }
  // Here empty segments stay, since S3 keys may contain them: "/a//b" splits into "", "a", "", "b"
  // and joins to the same path. The leading slash comes from that first empty segment.
  std::string out;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i) out += '/';
    out += percentEncode(segments[i]);
  }
  return out.empty() ? "/" : out;
}

std::string canonicalQuery(std::string_view raw_query) {
  std::vector<std::pair<std::string, std::string>> params;
  for (auto& [name, value] : queryParameters(raw_query)) {
    // The signature cannot cover itself: the client computed it before adding this parameter.
    if (name == "X-Amz-Signature") continue;
    params.emplace_back(percentEncode(name), percentEncode(value));
  }
  // Sorts after encoding, because the order is that of the encoded bytes, and by name before
  // value. Sorting joined "name=value" strings would differ: "a-b=1" would come before "a=1", as
  // "-" is less than "=", while by name "a" comes first.
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += name + "=" + value;
  }
  return out;
}

Result<std::string> canonicalHeaders(const std::vector<HeaderField>& headers,
                                     const std::vector<std::string>& signed_headers) {
  std::string out;
  for (const auto& name : signed_headers) {
    std::string values;
    bool found = false;
    for (const auto& h : headers) {
      if (!iequals(h.name, name)) continue;
      // Tests `found` and not whether `values` is empty, so an empty first value still counts: ""
      // and "x" give ",x".
      if (found) values += ',';
      values += signedValue(h.value);
      found = true;
    }
    if (!found) {
      // A listed header that is absent is an error, not an empty value, so the signature cannot
      // claim a header the request lacks.
      return makeError(ErrorKind::kBadRequest, "signed header " + name + " is missing");
    }
    out += name + ":" + values + "\n";
  }
  return out;
}

Result<std::string> canonicalRequest(std::string_view method, std::string_view raw_path,
                                     std::string_view raw_query,
                                     const std::vector<HeaderField>& headers, const SigV4Auth& auth,
                                     std::string_view payload_hash, bool normalize) {
  auto canonical_headers = canonicalHeaders(headers, auth.signed_headers);
  if (!canonical_headers) return canonical_headers.error();
  std::string signed_list;
  for (const auto& name : auth.signed_headers) {
    signed_list += (signed_list.empty() ? "" : ";") + name;
  }
  // Each canonical header already ends in a newline, so the "\n" after them makes the blank line
  // the format has before the list of names. The payload hash closes the text without a newline;
  // one byte more or less changes the signature.
  return std::string(method) + "\n" + canonicalUri(raw_path, normalize) + "\n" +
         canonicalQuery(raw_query) + "\n" + *canonical_headers + "\n" + signed_list + "\n" +
         std::string(payload_hash);
}

// Takes in the request only as its hash, next to the time and the scope, so a signature holds for
// that one time and scope.
std::string stringToSign(const SigV4Auth& auth, std::string_view canonical_request) {
  return std::string(kSigV4Algorithm) + "\n" + auth.amz_date + "\n" + auth.scope() + "\n" +
         sha256Hex(canonical_request);
}

std::string sigV4Signature(std::string_view secret, const SigV4Auth& auth,
                           std::string_view string_to_sign) {
  Key signature = hmac(signingKey(secret, auth), string_to_sign);
  return lowerHex(signature.data(), signature.size());
}

namespace {

constexpr int64_t kAllowedSkew = 15 * 60;
// Seven days in seconds, 604800.
constexpr int64_t kLongestPresigned = 7 * 24 * 3600;

// Gives the first header of that name, as a view into `headers`. An absent header and an empty one
// look the same to the caller.
std::string_view headerOf(const std::vector<HeaderField>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return {};
}

// `auth` is left out for refusals made before the claims could be read, and the verdict then
// carries empty ones.
SigV4Verdict refuse(SigV4Fault fault, std::string message, SigV4Auth auth = {}) {
  return SigV4Verdict{fault, std::move(message), std::move(auth)};
}

}  // namespace

std::string_view sigV4FaultCode(SigV4Fault fault) {
  switch (fault) {
    case SigV4Fault::kNone:
      return "";
    case SigV4Fault::kAccessDenied:
      return "AccessDenied";
    case SigV4Fault::kInvalidAccessKeyId:
      return "InvalidAccessKeyId";
    case SigV4Fault::kSignatureDoesNotMatch:
      return "SignatureDoesNotMatch";
    case SigV4Fault::kRequestTimeTooSkewed:
      return "RequestTimeTooSkewed";
    case SigV4Fault::kAuthorizationHeaderMalformed:
      return "AuthorizationHeaderMalformed";
    case SigV4Fault::kAuthorizationQueryParametersError:
      return "AuthorizationQueryParametersError";
  }
  return "";
}

std::optional<int64_t> amzDateSeconds(std::string_view d) {
  if (d.size() != 16 || d[8] != 'T' || d[15] != 'Z') return std::nullopt;
  // Checks the digits itself, so no sign or blank gets through, whatever parseInt64 accepts.
  auto number = [&](size_t at, size_t length) -> std::optional<int64_t> {
    for (size_t i = at; i < at + length; ++i) {
      if (d[i] < '0' || d[i] > '9') return std::nullopt;
    }
    return parseInt64(d.substr(at, length));
  };
  auto year = number(0, 4), month = number(4, 2), day = number(6, 2);
  auto hour = number(9, 2), minute = number(11, 2), second = number(13, 2);
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (!year || !month || !day || !hour || !minute || !second || *month < 1 || *month > 12 ||
      *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  // Days from the civil date (proleptic Gregorian), after H. Hinnant's days_from_civil.
  const int64_t y = *year - (*month <= 2 ? 1 : 0);
  // Splits off whole 400-year eras of 146097 days. Subtracting 399 makes the division round down
  // for a negative y, which January or February of year 0 gives.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Years start in March here, so the leap day falls at the end. For 17 December 2026 the month
  // index is 9 and doy is 275 + 17 - 1 = 291; with era 5 and yoe 26, doe is 9787, and days is
  // 730485 + 9787 - 719468 = 20804.
  const int64_t doy = (153 * (*month + (*month > 2 ? -3 : 9)) + 2) / 5 + *day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + *hour * 3600 + *minute * 60 + *second;
}

// The checks go from form to key, to time, to signature, and the first failure decides the fault.
// The pointer from `secret_of` is used again at the end, so the secret must stay in place until
// the call returns.
SigV4Verdict verifySigV4(const SigV4Request& request,
                         const std::function<const std::string*(std::string_view)>& secret_of,
                         int64_t now) {
  const std::string_view authorization = headerOf(request.headers, "Authorization");
  const bool presigned = authorization.empty();
  // An Authorization header takes precedence over the query. This search only tells an unsigned
  // request from a badly signed one; the parameters are read in full below.
  if (presigned && request.raw_query.find("X-Amz-Signature=") == std::string_view::npos) {
    return refuse(SigV4Fault::kAccessDenied, "Access Denied");
  }
  Result<SigV4Auth> read =
      presigned ? parsePresignedQuery(request.raw_query)
                : parseAuthorizationHeader(authorization, headerOf(request.headers, "X-Amz-Date"));
  if (!read) {
    return refuse(presigned ? SigV4Fault::kAuthorizationQueryParametersError
                            : SigV4Fault::kAuthorizationHeaderMalformed,
                  read.error().message);
  }
  SigV4Auth& auth = *read;
  const std::string* secret = secret_of(auth.access_key);
  if (!secret) {
    return refuse(SigV4Fault::kInvalidAccessKeyId,
                  "The AWS Access Key Id you provided does not exist in our records.", auth);
  }
  const auto signed_at = amzDateSeconds(auth.amz_date);
  // The signing key is derived from the credential's day, so a request time on another day is
  // refused.
  if (!signed_at || auth.amz_date.substr(0, 8) != auth.date) {
    return refuse(presigned ? SigV4Fault::kAuthorizationQueryParametersError
                            : SigV4Fault::kAuthorizationHeaderMalformed,
                  "X-Amz-Date is malformed or not the credential's day", auth);
  }
  // Comes before the expiry test so that the sum there stays small and cannot overflow. `expires`
  // has a value here, since parsePresignedQuery sets it whenever it succeeds.
  if (presigned && *auth.expires > kLongestPresigned) {
    return refuse(SigV4Fault::kAuthorizationQueryParametersError,
                  "X-Amz-Expires must be less than a week (in seconds); that is, the given "
                  "X-Amz-Expires must be less than 604800 seconds",
                  auth);
  }
  // The last second still counts: signed at 1000 with 60 seconds to live, a URL passes at 1060 and
  // is refused at 1061.
  if (presigned && now > *signed_at + *auth.expires) {
    return refuse(SigV4Fault::kAccessDenied, "Request has expired", auth);
  }
  // A header signature may be 15 minutes old or early; a presigned one lives until it expires.
  const bool early = *signed_at > now + kAllowedSkew;
  // With now at 10000, a header signature passes from 9100 to 10900. The upper limit holds for
  // presigned URLs too, so one dated further ahead is refused.
  if (early || (!presigned && *signed_at < now - kAllowedSkew)) {
    return refuse(SigV4Fault::kRequestTimeTooSkewed,
                  "The difference between the request time and the current time is too large.",
                  auth);
  }
  std::string payload = presigned ? "UNSIGNED-PAYLOAD"
                                  : std::string(headerOf(request.headers, "X-Amz-Content-Sha256"));
  if (payload.empty()) {
    return refuse(SigV4Fault::kAuthorizationHeaderMalformed, "X-Amz-Content-Sha256 must be given",
                  auth);
  }
  // `normalize` stays false, as S3 signs paths with their dots and empty segments.
  auto canonical = canonicalRequest(request.method, request.raw_path, request.raw_query,
                                    request.headers, auth, payload);
  if (!canonical) {
    return refuse(SigV4Fault::kSignatureDoesNotMatch, canonical.error().message, auth);
  }
  const std::string expected = sigV4Signature(*secret, auth, stringToSign(auth, *canonical));
  // Reads 64 bytes from both sides. That relies on both parsers having refused signatures of
  // another length.
  if (CRYPTO_memcmp(expected.data(), auth.signature.data(), expected.size()) != 0) {
    return refuse(SigV4Fault::kSignatureDoesNotMatch,
                  "The request signature we calculated does not match the signature you "
                  "provided. Check your key and signing method.",
                  auth);
  }
  // The claims are moved out, so `auth` must not be read after this.
  return SigV4Verdict{SigV4Fault::kNone, "", std::move(auth)};
}

}  // namespace ferrobin
