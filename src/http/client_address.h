#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/http_request.h"

namespace ferrobin {

// An IP address: IPv4 (an IPv4-mapped IPv6 address counts as IPv4) or IPv6, in network order.
struct IpAddress {
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first four
  bool v4 = false;
};

std::optional<IpAddress> parseIp(std::string_view text);

// The peers whose forwarded headers are believed: IP addresses and CIDR ranges.
class TrustedProxies {
 public:
  // Refuses an entry that is neither an address nor a range.
  [[nodiscard]] static Result<TrustedProxies> parse(const std::vector<std::string>& entries);
  bool contains(const IpAddress& address) const;
  bool empty() const { return ranges_.empty(); }

 private:
  struct Range {
    IpAddress network;  // canonical: host bits cleared
    int prefix;
  };
  std::vector<Range> ranges_;
};

// The client address for the request log. With the peer ("host:port") a trusted proxy,
// X-Forwarded-For is walked from its last entry to its first and gives the first address that is
// not a trusted proxy (or its first entry); a header holding an entry that is no address is given
// up; then X-Real-IP the same way; otherwise the peer's own address. Empty when the peer is not an
// IP address.
std::string clientAddress(std::string_view peer, const std::vector<HeaderField>& headers,
                          const TrustedProxies& trusted);

}  // namespace ferrobin
