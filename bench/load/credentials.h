#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace bench::load {

/// One bench player: what the store is seeded with and what its pages present.
struct Player {
  std::uint32_t index = 0;
  std::string uuid;
  std::string voiceWebCode;   ///< login mode: stored as is
  std::string mobileWebCode;  ///< login mode: the store keeps its digest
  std::string voiceToken;     ///< the cookie of the voice page
  std::string mobileToken;    ///< the cookie of the mobile page
};

/// A player who logs both pages in through the login routes (tokens come from the answers).
Player LoginPlayer(std::uint32_t index);
/// A player whose voice session token is seeded directly (its digest in the store).
Player SessionPlayer(std::uint32_t index);
/// A player of the baseline forwarder, whose cookies name the page and the index.
Player BaselinePlayer(std::uint32_t index);

}  // namespace bench::load
