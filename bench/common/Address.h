#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bench {

/// An IPv4 "host:port" as given on the command line.
struct Address {
  std::string host;  ///< numeric IPv4; empty means every interface when listening
  std::uint16_t port = 0;

  /// "host:port" again, with an empty host shown as 127.0.0.1 (where a client reaches it).
  std::string Text() const;
};

/// Parses "host:port" or ":port"; refuses a missing or out-of-range port.
std::optional<Address> ParseAddress(std::string_view text);

}  // namespace bench
