/*
 * Works out the string a request's client is counted under from its peer address and its forwarded
 * headers. ClientKey parses the peer and reads the headers only when that peer is in the trusted
 * list; ParseIpAddress turns each text into bytes, and AddressKey writes the chosen address back
 * as text. Nothing here keeps state between calls.
 */
#include "modules/util/clientAddress.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "modules/util/addresses.h"

namespace util {

namespace {

constexpr std::size_t longestAddressText = 64;  // INET6_ADDRSTRLEN with room to spare

// The length test comes before std::stoul, so the number is at most 99999 and the conversion
// cannot throw. "65535" passes, "65536" does not.
bool isPort(std::string_view text) {
  return !text.empty() && text.size() <= 5 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         std::stoul(std::string(text)) <= 65535;
}

std::optional<IpAddress> parseV6(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise, so one byte of the buffer
  // stays free for the terminator.
  if (text.empty() || text.size() >= longestAddressText) return std::nullopt;
  char buffer[longestAddressText];
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  IpAddress out;
  if (::inet_pton(AF_INET6, buffer, out.bytes.data()) != 1) return std::nullopt;
  static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(out.bytes.data(), mapped, sizeof mapped) == 0) {
    std::memmove(out.bytes.data(), out.bytes.data() + 12, 4);
    std::fill(out.bytes.begin() + 4, out.bytes.end(), 0);
    out.v4 = true;
  }
  return out;
}

std::optional<IpAddress> parseV4(std::string_view text) {
  // IsIPv4 takes only the one form a socket writes (no leading zeros), which inet_pton agrees with.
  if (!IsIPv4(text)) return std::nullopt;
  char buffer[16];
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  IpAddress out;
  if (::inet_pton(AF_INET, buffer, out.bytes.data()) != 1) return std::nullopt;
  out.v4 = true;
  return out;
}

bool isTrusted(const IpAddress& address, const std::vector<IpAddress>& trusted) {
  return std::find(trusted.begin(), trusted.end(), address) != trusted.end();
}

}  // namespace

std::optional<IpAddress> ParseIpAddress(std::string_view text, Port port) {
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && (port == Port::Refused || rest.front() != ':' || !isPort(rest.substr(1)))) return std::nullopt;
    auto v6 = parseV6(text.substr(1, close - 1));
    if (v6 && v6->v4) return std::nullopt;  // brackets hold IPv6 only
    return v6;
  }
  if (auto v4 = parseV4(text)) return v4;
  if (port == Port::Allowed) {
    const std::size_t colon = text.find(':');
    if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
      if (!isPort(text.substr(colon + 1))) return std::nullopt;
      return parseV4(text.substr(0, colon));
    }
  }
  return parseV6(text);
}

std::string AddressKey(const IpAddress& address) {
  char text[longestAddressText];
  if (address.v4) {
    ::inet_ntop(AF_INET, address.bytes.data(), text, sizeof text);
    return text;
  }
  std::array<unsigned char, 16> prefix{};
  std::copy_n(address.bytes.begin(), 8, prefix.begin());
  ::inet_ntop(AF_INET6, prefix.data(), text, sizeof text);
  return std::string(text) + "/64";
}

std::string ClientKey(std::string_view peer, const std::vector<std::string>& forwardedFor,
                      const std::vector<IpAddress>& trustedProxies) {
  const auto peerAddress = ParseIpAddress(peer);
  // A socket's peer is always an address; should it not parse, it still counts as itself.
  if (!peerAddress) return std::string(peer);
  if (!isTrusted(*peerAddress, trustedProxies)) return AddressKey(*peerAddress);
  for (auto header = forwardedFor.rbegin(); header != forwardedFor.rend(); ++header) {
    const std::vector<std::string> entries = SplitList(*header);  // empty list elements count for nothing
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
      const auto address = ParseIpAddress(*entry, Port::Allowed);
      if (!address) return std::string(notAnAddressKey);
      if (isTrusted(*address, trustedProxies)) continue;
      return AddressKey(*address);
    }
  }
  return AddressKey(*peerAddress);
}

}  // namespace util
