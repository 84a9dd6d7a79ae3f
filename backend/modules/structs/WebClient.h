#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/async/AsyncMutex.h"
#include "platform/errors/Error.h"
#include "platform/http/WebSocket.h"

namespace structs {

/// The list functions on a list of pending command IDs; the caller holds the list's mutex.
std::int64_t getCmdIDIndexFromList(const std::vector<std::int64_t>& arr, std::int64_t cmdID);
/// The list without its first entry equal to cmdID, or an empty list and the error "index not found".
std::vector<std::int64_t> removeCmdIDFromList(const std::vector<std::int64_t>& arr, std::int64_t cmdID,
                                              errors::Error& err);

/// One player's page connections and pending command IDs. Shared: the registry
/// holds one reference and router tasks may keep using a record after its removal.
class WebClient {
 public:
  explicit WebClient(std::string uuid) : Uuid(std::move(uuid)) {}
  WebClient(const WebClient&) = delete;
  WebClient& operator=(const WebClient&) = delete;

  const std::string Uuid;

  // Guarded by the registry lock (cache::Lock).
  ws::ConnPtr MobileConn;
  ws::ConnPtr VoiceConn;

  // Guarded by mobileCmdMu / voiceCmdMu.
  std::vector<std::int64_t> MobileCmdIDs;
  std::mutex mobileCmdMu;
  std::vector<std::int64_t> VoiceCmdIDs;
  std::mutex voiceCmdMu;

  /// Held for the whole of every send made through the record.
  async::AsyncMutex mu;

  /// Writes msg to conn as one binary message while holding mu; returns the write's error.
  boost::asio::awaitable<errors::Error> SendBinaryMessage(ws::ConnPtr conn, std::string msg);

  void RemoveVoiceCmdID(std::int64_t cmdID);
  void RemoveMobileCmdID(std::int64_t cmdID);

  /// One-line rendering for log lines: the uuid, which connections are set, the two lists.
  /// Takes the list mutexes; reads the connection fields, so only the web hub (their
  /// one writer) or a holder of the registry lock calls it.
  std::string Render();
};

}  // namespace structs
