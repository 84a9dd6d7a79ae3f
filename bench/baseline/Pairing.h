#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/wire.h"

namespace bench::baseline {

/// One open WebSocket connection as the routing sees it.
class Peer {
 public:
  virtual ~Peer() = default;
  /// Queues one binary message; callable from any thread, never blocks.
  virtual void Send(std::string message) = 0;
};

using PeerPtr = std::shared_ptr<Peer>;

/// Who a connection is, fixed at admission from its cookie or query.
struct Identity {
  enum Kind { Voice, Mobile, GameServer };
  Kind kind = Voice;
  std::uint32_t index = 0;  ///< the player, for pages
  bool proxy = false;       ///< for game servers: registered as "proxy-1"
};

/// The fixed pairing of voice page i, mobile page i and player uuid i, and the
/// routing of every frame between them and the proxy.
class Pairing {
 public:
  /// Makes `peer` the connection of `who`, replacing an earlier one.
  void Attach(const Identity& who, const PeerPtr& peer);
  /// Forgets `peer` if it still is the connection of `who`; a page's end is told to the proxy.
  void Detach(const Identity& who, const Peer* peer);

  /// Routes one binary message from a page.
  void FromPage(const Identity& who, const PeerPtr& sender, wire::Bytes message);
  /// Routes one binary message from a game server.
  void FromGameServer(const PeerPtr& sender, wire::Bytes message);

 private:
  struct Pages {
    PeerPtr voice;
    PeerPtr mobile;
  };

  PeerPtr page(std::uint32_t index, bool voice);
  PeerPtr proxy();

  // One lock for the table, held only to copy a pointer: sends happen after it is released.
  std::mutex mu_;
  std::unordered_map<std::uint32_t, Pages> pages_;
  PeerPtr proxy_;
};

}  // namespace bench::baseline
