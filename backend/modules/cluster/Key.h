#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace cluster {

/// What a node may hold: a player's page (its uuid, byte for byte) or a game server (its
/// registered name, byte for byte).
enum class KeyKind : std::uint8_t { Voice, Mobile, Server };
struct Key {
  KeyKind kind = KeyKind::Server;
  std::string id;
  bool operator==(const Key&) const = default;
};
struct KeyHash {
  std::size_t operator()(const Key& k) const noexcept {
    return std::hash<std::string>()(k.id) * 3 + static_cast<std::size_t>(k.kind);
  }
};

}  // namespace cluster
