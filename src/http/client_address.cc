#include "http/client_address.h"

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <cstring>
#include <functional>

#include "base/speed_tricks.h"
#include "base/text.h"

namespace ferrobin {
namespace {

namespace ip = boost::asio::ip;

ip::address toAddress(const IpAddress& a) {
  if (a.v4) return ip::address_v4({a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]});
  return ip::address_v6(a.bytes);
}

IpAddress fromAddress(ip::address a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
  IpAddress out;
  out.v4 = a.is_v4();
  if (out.v4) {
    auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.bytes.begin());
  } else {
    out.bytes = a.to_v6().to_bytes();
  }
  return out;
}

std::string normalText(const IpAddress& a) { return toAddress(a).to_string(); }

// The network of `prefix` bits around `a`, host bits cleared.
IpAddress canonicalNetwork(const IpAddress& a, int prefix) {
  ip::address addr = toAddress(a);
  if (a.v4) return fromAddress(ip::network_v4(addr.to_v4(), prefix).network());
  return fromAddress(ip::network_v6(addr.to_v6(), prefix).network());
}

bool sameAddress(const IpAddress& x, const IpAddress& y) {
  return x.v4 == y.v4 && x.bytes == y.bytes;
}

// The longest interface name (IFNAMSIZ less its terminating NUL).
constexpr size_t kMaxZoneLength = 15;

}  // namespace

std::optional<IpAddress> parseIp(std::string_view text) {
  // A zone after "%" may hold only what an interface name holds: the address parser takes any
  // text there, and the address is written to the request log as it was given.
  if (size_t percent = text.find('%'); percent != std::string_view::npos) {
    std::string_view zone = text.substr(percent + 1);
    auto interface_char = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '-' || c == '_' || c == '.';
    };
    if (zone.empty() || zone.size() > kMaxZoneLength ||
        !std::all_of(zone.begin(), zone.end(), interface_char)) {
      return std::nullopt;
    }
  }
  boost::system::error_code ec;
  ip::address a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().scope_id() != 0) return std::nullopt;  // no zones in these lists
  return fromAddress(a);
}

Result<TrustedProxies> TrustedProxies::parse(const std::vector<std::string>& entries) {
  TrustedProxies t;
  for (const auto& entry : entries) {
    std::string_view text = trimBlanks(entry);
    size_t slash = text.find('/');
    auto address = parseIp(text.substr(0, slash));
    auto refused = [&] {
      return makeError("trustedProxies: \"" + entry + "\" is not an IP address or CIDR range");
    };
    if (!address) return refused();
    const int max_bits = address->v4 ? 32 : 128;
    int bits = max_bits;
    if (slash != std::string_view::npos) {
      auto n = parseInt64(text.substr(slash + 1));
      if (!n || text[slash + 1] == '-' || text.size() - slash - 1 > 3 || *n > max_bits) {
        return refused();
      }
      bits = static_cast<int>(*n);
    }
    t.ranges_.push_back({canonicalNetwork(*address, bits), bits});
  }
  return t;
}

bool TrustedProxies::contains(const IpAddress& address) const {
  for (const auto& r : ranges_) {
    if (r.network.v4 == address.v4 && sameAddress(canonicalNetwork(address, r.prefix), r.network)) {
      return true;
    }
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
  const bool remember = trusted.empty() && speedTricks().thread_caches;
  if (remember && !slot.peer.empty() && peer == slot.peer) return slot.client;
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
  if (remember) {
    slot.peer = peer;
    slot.client = client;
  }
  return client;
}

}  // namespace ferrobin
