#include "modules/util/clientAddress.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using util::ClientKey;
using util::IpAddress;
using util::ParseIpAddress;
using util::Port;

std::vector<IpAddress> parsed(const std::vector<std::string>& texts) {
  std::vector<IpAddress> out;
  for (const auto& t : texts) out.push_back(*ParseIpAddress(t));
  return out;
}

std::optional<std::string> keyOf(std::string_view text, Port port) {
  auto address = ParseIpAddress(text, port);
  if (!address) return std::nullopt;
  return util::AddressKey(*address);
}

// The keys the throttles and caps count clients under: peers as sockets write them, and
// X-Forwarded-For entries as proxies write them.
TEST(ClientAddress, AddressKeys) {
  struct Case {
    const char* text;
    Port port;
    std::optional<std::string> key;
  } cases[] = {
      {"203.0.113.7", Port::Refused, "203.0.113.7"},
      {"203.0.113.7:5000", Port::Allowed, "203.0.113.7"},
      {"203.0.113.7:5000", Port::Refused, std::nullopt},
      {"203.0.113.7:", Port::Allowed, std::nullopt},
      {"203.0.113.7:70000", Port::Allowed, std::nullopt},
      {"203.051.113.7", Port::Allowed, std::nullopt},  // leading zeros: not the one form
      {"10.1", Port::Allowed, std::nullopt},
      // IPv6 counts per /64: the addresses of one subscriber's prefix are one client.
      {"2001:db8:1:2::1", Port::Refused, "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", Port::Refused, "2001:db8:1:2::/64"},
      {"2001:DB8:1:2::abcd", Port::Refused, "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", Port::Refused, "2001:db8:1:3::/64"},
      {"::1", Port::Refused, "::/64"},
      {"[2001:db8::7]", Port::Refused, "2001:db8::/64"},
      {"[2001:db8::7]:443", Port::Allowed, "2001:db8::/64"},
      {"[2001:db8::7]:443", Port::Refused, std::nullopt},
      {"[2001:db8::7", Port::Allowed, std::nullopt},
      {"[203.0.113.7]", Port::Allowed, std::nullopt},
      // An IPv4-mapped address is the IPv4 client it maps (a dual-stack socket's view).
      {"::ffff:203.0.113.7", Port::Refused, "203.0.113.7"},
      {"fe80::1%eth0", Port::Allowed, std::nullopt},
      {"unknown", Port::Allowed, std::nullopt},
      {"_hidden", Port::Allowed, std::nullopt},
      {"", Port::Allowed, std::nullopt},
      {"2001:db8::1 ", Port::Allowed, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(keyOf(c.text, c.port), c.key) << c.text;
}

TEST(ClientAddress, BelievesOnlyWhatTrustedProxiesAdded) {
  const auto proxies = parsed({"10.0.0.1", "10.0.0.2", "2001:db8:ffff::1"});
  struct Case {
    const char* name;
    std::string peer;
    std::vector<std::string> forwardedFor;
    std::vector<IpAddress> trusted;
    std::string expected;
  } cases[] = {
      {"no proxy configured", "203.0.113.7", {"198.51.100.1"}, {}, "203.0.113.7"},
      {"untrusted peer's header ignored", "203.0.113.7", {"198.51.100.1"}, proxies, "203.0.113.7"},
      {"untrusted IPv6 peer, per /64", "2001:db8:5:6::9", {"198.51.100.1"}, proxies, "2001:db8:5:6::/64"},
      {"trusted peer without the header", "10.0.0.1", {}, proxies, "10.0.0.1"},
      {"trusted peer, one entry", "10.0.0.1", {"198.51.100.1"}, proxies, "198.51.100.1"},
      // The client wrote the left part itself; only the entry the proxy appended counts.
      {"client-written entries to the left", "10.0.0.1", {"1.1.1.1, 2.2.2.2, 198.51.100.1"}, proxies, "198.51.100.1"},
      {"chain of trusted proxies skipped", "10.0.0.1", {"1.1.1.1, 198.51.100.1, 10.0.0.2"}, proxies, "198.51.100.1"},
      {"every entry a trusted proxy", "10.0.0.1", {"10.0.0.2, 10.0.0.1"}, proxies, "10.0.0.1"},
      {"several headers form one list", "10.0.0.1", {"1.1.1.1, 198.51.100.1", "10.0.0.2"}, proxies, "198.51.100.1"},
      {"last header's entry wins", "10.0.0.1", {"198.51.100.1", "198.51.100.2"}, proxies, "198.51.100.2"},
      {"blanks and empty elements", "10.0.0.1", {" 198.51.100.1 ,, ", ""}, proxies, "198.51.100.1"},
      {"forwarded IPv6, per /64", "10.0.0.1", {"1.1.1.1, 2001:db8:aa:bb::5"}, proxies, "2001:db8:aa:bb::/64"},
      {"forwarded IPv6 with its port", "10.0.0.1", {"[2001:db8:aa:bb::5]:61000"}, proxies, "2001:db8:aa:bb::/64"},
      {"forwarded IPv4 with its port", "10.0.0.1", {"1.1.1.1, 198.51.100.1:5000"}, proxies, "198.51.100.1"},
      {"IPv6 proxy trusted, in any spelling", "2001:db8:ffff:0::1", {"198.51.100.1"}, proxies, "198.51.100.1"},
      {"IPv6 proxy skipped in the chain", "10.0.0.1", {"198.51.100.1, 2001:DB8:FFFF::1"}, proxies, "198.51.100.1"},
      // What the nearest proxy added must be an address; when it is not, it is counted under a
      // key of its own. Taking an entry further left would let the client choose its address,
      // and taking the proxy's would throttle everyone behind it.
      {"not an address: a name", "10.0.0.1", {"1.1.1.1, unknown"}, proxies, "unknown"},
      {"not an address: obfuscated", "10.0.0.1", {"_hidden"}, proxies, "unknown"},
      {"not an address: leading zero", "10.0.0.1", {"198.051.100.1"}, proxies, "unknown"},
      {"trusted proxies matched exactly", "10.0.0.1", {"10.0.0.20"}, proxies, "10.0.0.20"},
      {"peer matched exactly", "10.0.0.10", {"198.51.100.1"}, proxies, "10.0.0.10"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientKey(c.peer, c.forwardedFor, c.trusted), c.expected) << c.name;
}

}  // namespace
