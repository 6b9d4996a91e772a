#include "http/client_address.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <functional>

#include "base/text.h"

namespace ferrobin {
namespace {

std::string normalText(const IpAddress& ip) {
  char buf[INET6_ADDRSTRLEN];
  if (ip.v4) {
    inet_ntop(AF_INET, ip.bytes.data() + 12, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, ip.bytes.data(), buf, sizeof buf);
  }
  return buf;
}

}  // namespace

std::optional<IpAddress> parseIp(std::string_view text) {
  std::string s(text);
  IpAddress ip;
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip.v4 = true;
    ip.bytes[10] = ip.bytes[11] = 0xFF;
    std::memcpy(ip.bytes.data() + 12, &v4, 4);
    return ip;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(ip.bytes.data(), &v6, 16);
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    ip.v4 = std::memcmp(ip.bytes.data(), kMapped, 12) == 0;
    return ip;
  }
  return std::nullopt;
}

Result<TrustedProxies> TrustedProxies::parse(const std::vector<std::string>& entries) {
  TrustedProxies t;
  for (const auto& entry : entries) {
    std::string_view text = trimBlanks(entry);
    size_t slash = text.find('/');
    auto ip = parseIp(text.substr(0, slash));
    if (!ip)
      return makeError("trustedProxies: \"" + entry + "\" is not an IP address or CIDR range");
    int max_bits = ip->v4 ? 32 : 128;
    int bits = max_bits;
    if (slash != std::string_view::npos) {
      std::string_view digits = text.substr(slash + 1);
      if (digits.empty() || digits.size() > 3 ||
          digits.find_first_not_of("0123456789") != std::string_view::npos ||
          std::stoi(std::string(digits)) > max_bits) {
        return makeError("trustedProxies: \"" + entry + "\" is not an IP address or CIDR range");
      }
      bits = std::stoi(std::string(digits));
    }
    t.ranges_.push_back({*ip, ip->v4 ? bits + 96 : bits});
  }
  return t;
}

bool TrustedProxies::contains(const IpAddress& address) const {
  for (const auto& r : ranges_) {
    if (r.network.v4 != address.v4) continue;
    int bits = r.prefix;
    bool match = true;
    for (int i = 0; i < 16 && bits > 0 && match; ++i, bits -= 8) {
      uint8_t mask = bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
      match = (r.network.bytes[i] & mask) == (address.bytes[i] & mask);
    }
    if (match) return true;
  }
  return false;
}

std::string clientAddress(std::string_view peer, const std::vector<HeaderField>& headers,
                          const TrustedProxies& trusted) {
  peer = trimBlanks(peer);
  // Without trusted proxies the answer depends on the peer alone, which repeats request after
  // request on a kept-alive connection: a small per-thread table remembers recent peers, so
  // that connections served in turn on one thread do not push each other out.
  struct Remembered {
    std::string peer, client;
  };
  thread_local std::array<Remembered, 256> remembered;
  Remembered& slot = remembered[std::hash<std::string_view>{}(peer) % remembered.size()];
  if (trusted.empty() && !slot.peer.empty() && peer == slot.peer) return slot.client;
  size_t colon = peer.rfind(':');
  if (colon == std::string_view::npos) return "";
  std::string_view host = peer.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto peer_ip = parseIp(host);
  if (!peer_ip) return "";
  if (trusted.contains(*peer_ip)) {
    for (const char* name : {"X-Forwarded-For", "X-Real-IP"}) {
      std::string joined;
      for (const auto& h : headers) {
        if (!iequals(h.name, name)) continue;
        if (!joined.empty()) joined += ',';
        joined += h.value;
      }
      if (joined.empty()) continue;
      std::vector<std::string_view> entries;
      std::string_view rest = joined;
      while (true) {
        size_t comma = rest.find(',');
        entries.push_back(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      for (size_t i = entries.size(); i-- > 0;) {
        std::string_view entry = trimBlanks(entries[i]);
        auto ip = parseIp(entry);
        if (!ip) break;  // give this header up
        if (i == 0 || !trusted.contains(*ip)) return std::string(entry);
      }
    }
  }
  std::string client = normalText(*peer_ip);
  if (trusted.empty()) {
    slot.peer = peer;
    slot.client = client;
  }
  return client;
}

}  // namespace ferrobin
