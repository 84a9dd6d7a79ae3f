#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bench::players {

/// Every bench player's uuid starts with this, so a run can clear its own leftovers.
inline constexpr std::string_view uuidPrefix = "bench";

/// The 32-character uuid of player `index`: the prefix and the index, zero-padded.
std::string Uuid(std::uint32_t index);

/// The index carried by a bench uuid (a 32-byte field, trailing zero bytes allowed).
std::optional<std::uint32_t> IndexOfUuid(std::string_view uuid);

/// Which page a baseline cookie names.
struct BaselinePage {
  bool voice = true;
  std::uint32_t index = 0;
};

/// The baseline's cookie "token": "v-<index>" or "m-<index>"; it needs no login.
std::string BaselineToken(bool voice, std::uint32_t index);
std::optional<BaselinePage> ParseBaselineToken(std::string_view token);

}  // namespace bench::players
