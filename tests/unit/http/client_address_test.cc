/*
 * Checks how a client's address is derived from the socket peer and the forwarding headers. Each
 * case parses its proxy list and hands it to clientAddress with the peer and headers. Headers
 * count only when the peer itself matches the list; X-Forwarded-For is tried before X-Real-IP, and
 * the peer's own address is the last resort.
 */
#include "http/client_address.h"

#include <gtest/gtest.h>

namespace ferrobin {
namespace {

struct AddressCase {
  const char* name;
  std::vector<std::string> trusted;
  // Address with port, IPv6 in brackets; the expected result carries neither port nor brackets.
  std::string peer;
  std::vector<HeaderField> headers;
  std::string expected;
};
std::ostream& operator<<(std::ostream& os, const AddressCase& c) { return os << c.name; }

class ClientAddress : public ::testing::TestWithParam<AddressCase> {};
TEST_P(ClientAddress, Derives) {
  auto trusted = TrustedProxies::parse(GetParam().trusted);
  // Stops here when the list did not parse, because the next line dereferences the result.
  ASSERT_TRUE(trusted);
  EXPECT_EQ(clientAddress(GetParam().peer, GetParam().headers, *trusted), GetParam().expected);
}

using H = std::vector<HeaderField>;
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientAddress,
    ::testing::Values(
        AddressCase{"UntrustedPeerIgnoresHeaders",
                    {},
                    "10.0.0.9:5000",
                    H{{"X-Forwarded-For", "1.2.3.4"}, {"X-Real-IP", "5.6.7.8"}},
                    "10.0.0.9"},
        AddressCase{"IPv6PeerShortestForm", {}, "[2001:db8:0:0:0:0:0:1]:80", H{}, "2001:db8::1"},
        AddressCase{"NotAnAddress", {}, "nonsense", H{}, ""},
        AddressCase{"TrustedTakesFirstUntrustedFromTheRight",
                    {"10.0.0.0/8"},
                    "10.0.0.9:1",
                    H{{"X-Forwarded-For", "1.1.1.1, 2.2.2.2"}, {"X-Forwarded-For", "10.1.1.1"}},
                    "2.2.2.2"},
        AddressCase{"AllTrustedGivesLeftmost",
                    {"0.0.0.0/0"},
                    "10.0.0.9:1",
                    H{{"X-Forwarded-For", " 1.1.1.1 , 2.2.2.2"}},
                    "1.1.1.1"},
        AddressCase{"BadEntryGivesHeaderUp",
                    {"10.0.0.9"},
                    "10.0.0.9:1",
                    H{{"X-Forwarded-For", "1.1.1.1, junk"}, {"X-Real-IP", "3.3.3.3"}},
                    "3.3.3.3"},
        AddressCase{"BothBadFallBackToPeer",
                    {"10.0.0.9"},
                    "10.0.0.9:1",
                    H{{"X-Forwarded-For", "junk"}, {"X-Real-IP", "also junk"}},
                    "10.0.0.9"},
        AddressCase{"TrustedIPv6Range",
                    {"::1/128"},
                    "[::1]:1",
                    H{{"x-real-ip", "2001:db8::7"}},
                    "2001:db8::7"},
        // A zone holds only what an interface name may: other text gives the header up.
        AddressCase{"ForgedZoneGivesHeaderUp",
                    {"::1/128"},
                    "[::1]:1",
                    H{{"X-Forwarded-For", "::1%0 | 200 | 1.2.3.4 | GET \"/forged\""}},
                    "::1"},
        AddressCase{"V4RangeDoesNotMatchV6Peer",
                    {"0.0.0.0/0"},
                    "[::1]:1",
                    H{{"X-Real-IP", "9.9.9.9"}},
                    "::1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TrustedProxies, RefusesBadEntries) {
  // Prefix lengths may not exceed the address width (32 or 128 bits), be empty or hold letters.
  for (const char* bad : {"junk", "10.0.0.0/33", "::/129", "10.0.0.0/", "1.2.3.4/x"}) {
    EXPECT_FALSE(TrustedProxies::parse({bad})) << bad;
  }
  // An address without a prefix length is a valid entry too.
  EXPECT_TRUE(TrustedProxies::parse({"192.168.0.0/16", "fd00::/8", "127.0.0.1"}));
}

}  // namespace
}  // namespace ferrobin
