/*
 * Turns a player index into a uuid or a baseline token and back by computation alone, with no
 * table of players. Both ways back go through parseIndex, which refuses anything but a complete
 * decimal number that fits 32 bits.
 */
#include "common/players.h"

#include <charconv>

#include "common/wire.h"

namespace bench::players {

namespace {

std::optional<std::uint32_t> parseIndex(std::string_view digits) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::string Uuid(std::uint32_t index) {
  std::string digits = std::to_string(index);
  std::string uuid(uuidPrefix);
  // The prefix takes 5 of the 32 characters and an index at most 10, so the count can't go
  // negative; index 42 gets 25 zeros before it.
  uuid.append(wire::uuidSize - uuid.size() - digits.size(), '0');
  return uuid + digits;
}

std::optional<std::uint32_t> IndexOfUuid(std::string_view uuid) {
  // Zero bytes that pad the field would otherwise fail the number check.
  if (auto nul = uuid.find('\0'); nul != std::string_view::npos) uuid = uuid.substr(0, nul);
  if (!uuid.starts_with(uuidPrefix)) return std::nullopt;
  return parseIndex(uuid.substr(uuidPrefix.size()));
}

std::string BaselineToken(bool voice, std::uint32_t index) {
  return (voice ? "v-" : "m-") + std::to_string(index);
}

std::optional<BaselinePage> ParseBaselineToken(std::string_view token) {
  if (token.size() < 3 || token[1] != '-' || (token[0] != 'v' && token[0] != 'm')) return std::nullopt;
  auto index = parseIndex(token.substr(2));
  if (!index) return std::nullopt;
  return BaselinePage{token[0] == 'v', *index};
}

}  // namespace bench::players
