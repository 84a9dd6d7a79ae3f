#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace util {

/// An IPv4 or IPv6 address; an IPv4-mapped IPv6 address (::ffff:a.b.c.d) is its IPv4 address.
struct IpAddress {
  std::array<unsigned char, 16> bytes{};  ///< IPv4: the first four
  bool v4 = false;
  bool operator==(const IpAddress&) const = default;
};

/// Whether to take "a.b.c.d:port" and "[v6]:port" (some proxies forward the client's port too).
enum class Port { Refused, Allowed };

/// The address written in text: dotted IPv4, IPv6 in any form inet_pton takes, optionally in
/// brackets; with Port::Allowed also followed by ":port". None for anything else (names,
/// "unknown", blanks).
std::optional<IpAddress> ParseIpAddress(std::string_view text, Port port = Port::Refused);

/// What one client is counted as: an IPv4 address as itself; an IPv6 address by its /64 prefix
/// ("2001:db8:1:2::/64"), since one subscriber is handed a whole /64 and may use any address in it.
std::string AddressKey(const IpAddress& address);

/// The key under which X-Forwarded-For entries that are no address are counted: together, never
/// as the proxy that forwarded them.
inline constexpr std::string_view notAnAddressKey = "unknown";

/// The key a request's throttles and caps count it under (AddressKey). It is the TCP peer's,
/// unless the peer is one of the trusted proxies: then it is the entry of X-Forwarded-For (every
/// such header, in order, as one comma-separated list) that the nearest trusted proxy added, found
/// by walking the entries from the right past those that are trusted proxies themselves. Entries
/// to the left of it were written by the client and prove nothing. When that entry is no address,
/// the key is notAnAddressKey; when no entry is left, the peer's. An untrusted peer's header is
/// ignored.
std::string ClientKey(std::string_view peer, const std::vector<std::string>& forwardedFor,
                      const std::vector<IpAddress>& trustedProxies);

}  // namespace util
