/*
 * Parses and prints host and port pairs; only the port is checked here, so whatever stands before
 * the last colon becomes the host.
 */
#include "common/Address.h"

#include <charconv>

namespace bench {

std::string Address::Text() const { return (host.empty() ? std::string("127.0.0.1") : host) + ":" + std::to_string(port); }

std::optional<Address> ParseAddress(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto digits = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // The number must use up all the text, so 80x fails, as do an empty port, 0 and 65536.
  if (ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) return std::nullopt;
  return Address{std::string(text.substr(0, colon)), static_cast<std::uint16_t>(port)};
}

}  // namespace bench
