#include "routers/api/v1/login/clientAddress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using api::v1::login::ClientAddress;

TEST(ClientAddress, BelievesOnlyWhatTrustedProxiesAdded) {
  const std::vector<std::string> proxies = {"10.0.0.1", "10.0.0.2"};
  struct Case {
    const char* name;
    std::string peer;
    std::vector<std::string> forwardedFor;
    std::vector<std::string> trusted;
    std::string expected;
  } cases[] = {
      {"no proxy configured", "203.0.113.7", {"198.51.100.1"}, {}, "203.0.113.7"},
      {"untrusted peer's header ignored", "203.0.113.7", {"198.51.100.1"}, proxies, "203.0.113.7"},
      {"trusted peer without the header", "10.0.0.1", {}, proxies, "10.0.0.1"},
      {"trusted peer, one entry", "10.0.0.1", {"198.51.100.1"}, proxies, "198.51.100.1"},
      // The client wrote the left part itself; only the entry the proxy appended counts.
      {"client-written entries to the left", "10.0.0.1", {"1.1.1.1, 2.2.2.2, 198.51.100.1"}, proxies, "198.51.100.1"},
      {"chain of trusted proxies skipped", "10.0.0.1", {"1.1.1.1, 198.51.100.1, 10.0.0.2"}, proxies, "198.51.100.1"},
      {"every entry a trusted proxy", "10.0.0.1", {"10.0.0.2, 10.0.0.1"}, proxies, "10.0.0.1"},
      {"several headers form one list", "10.0.0.1", {"1.1.1.1, 198.51.100.1", "10.0.0.2"}, proxies, "198.51.100.1"},
      {"last header's entry wins", "10.0.0.1", {"198.51.100.1", "198.51.100.2"}, proxies, "198.51.100.2"},
      {"blanks and empty elements", "10.0.0.1", {" 198.51.100.1 ,, ", ""}, proxies, "198.51.100.1"},
      // What the nearest proxy added must be an address, or nothing of the header is believed:
      // taking an entry further left would let the client choose its own address.
      {"not IPv4: a name", "10.0.0.1", {"1.1.1.1, unknown"}, proxies, "10.0.0.1"},
      {"not IPv4: with a port", "10.0.0.1", {"1.1.1.1, 198.51.100.1:5000"}, proxies, "10.0.0.1"},
      {"not IPv4: IPv6", "10.0.0.1", {"1.1.1.1, 2001:db8::1"}, proxies, "10.0.0.1"},
      {"not IPv4: leading zero", "10.0.0.1", {"198.051.100.1"}, proxies, "10.0.0.1"},
      {"trusted proxies matched exactly", "10.0.0.1", {"10.0.0.20"}, proxies, "10.0.0.20"},
      {"peer matched exactly", "10.0.0.10", {"198.51.100.1"}, proxies, "10.0.0.10"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientAddress(c.peer, c.forwardedFor, c.trusted), c.expected) << c.name;
}

}  // namespace
