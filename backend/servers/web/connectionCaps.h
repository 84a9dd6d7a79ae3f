#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/http/webSocket.h"

namespace servers::web {

/// Open page connections per client address, up to a cap. Admission takes a slot before it looks
/// anything up, and the connection keeps it until it closes.
class AddressConnections {
 public:
  /// cap 0: no limit (slots are still handed out, and counted).
  explicit AddressConnections(std::size_t cap) : cap_(cap) {}
  AddressConnections(const AddressConnections&) = delete;
  AddressConnections& operator=(const AddressConnections&) = delete;

  /// A slot for one more connection of `key`, freed when the last copy goes; null when the key
  /// holds its cap already. The table must outlive its slots.
  std::shared_ptr<void> Take(const std::string& key);

  /// Keys with at least one slot taken.
  std::size_t Addresses();

 private:
  struct Slot;
  void release(const std::string& key);

  const std::size_t cap_;
  std::mutex mu_;
  std::unordered_map<std::string, std::size_t> open_;  // only keys with a slot taken
};

/// The connections opened with each session token, oldest first, up to a cap. A newer
/// connection with the same cookie takes its page over as ever; past the cap the token's oldest
/// connection, unattached by then, is the one to close.
class TokenConnections {
 public:
  /// cap 0: no limit.
  explicit TokenConnections(std::size_t cap) : cap_(cap) {}
  TokenConnections(const TokenConnections&) = delete;
  TokenConnections& operator=(const TokenConnections&) = delete;

  /// Notes `conn` as the newest connection of the token whose digest is `token`. Returns the
  /// token's oldest connections beyond the cap, for the caller to close (outside this lock);
  /// each is returned once, and counts no more from then on.
  std::vector<ws::ConnPtr> Join(const std::string& token, const ws::ConnPtr& conn);

  /// Forgets `conn` (its connection has ended); nothing when it never joined.
  void Leave(const ws::Connection* conn);

 private:
  struct Member {
    const ws::Connection* raw;
    std::weak_ptr<ws::Connection> conn;
    bool closing = false;  // returned by Join: no longer counted
  };
  struct Token {
    std::deque<Member> members;  // oldest first
    std::size_t counted = 0;     // members not closing
  };

  const std::size_t cap_;
  std::mutex mu_;
  std::unordered_map<std::string, Token> byToken_;
  std::unordered_map<const ws::Connection*, std::string> tokenOf_;
};

}  // namespace servers::web
