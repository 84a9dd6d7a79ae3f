#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors/Error.h"
#include "platform/http/webSocket.h"

namespace cache {
class Registry;
}

namespace structs {

/// The list functions on a list of pending command IDs; the caller holds the list's mutex.
std::int64_t getCmdIDIndexFromList(const std::vector<std::int64_t>& arr, std::int64_t cmdID);
/// The list without its first entry equal to cmdID, or an empty list and the error "index not found".
errors::Result<std::vector<std::int64_t>> removeCmdIDFromList(const std::vector<std::int64_t>& arr, std::int64_t cmdID);

/// One player's page connections and pending command IDs. Shared: the registry
/// holds one reference and router tasks may keep using a record after its removal.
/// The connection fields belong to the registry (cache::Registry), which reads and
/// changes them only under its lock.
class WebClient {
 public:
  explicit WebClient(std::string uuid) : Uuid(std::move(uuid)) {}
  WebClient(const WebClient&) = delete;
  WebClient& operator=(const WebClient&) = delete;

  const std::string Uuid;

  /// Queues msg on conn as one binary message while holding mu; returns the write's error.
  /// Never waits for the peer.
  errors::Error SendBinaryMessage(const ws::ConnPtr& conn, std::string_view msg, ws::Share share = ws::Share::Whole);

  /// Runs f on one page's list of pending command IDs under the list's mutex, as one step
  /// (the router's check-and-add). f must not take the registry lock or send.
  template <class F>
  decltype(auto) WithCmdIDs(bool isVoice, F&& f) {
    std::lock_guard lock(isVoice ? voiceCmdMu : mobileCmdMu);
    return std::forward<F>(f)(isVoice ? VoiceCmdIDs : MobileCmdIDs);
  }

  void RemoveVoiceCmdID(std::int64_t cmdID);
  void RemoveMobileCmdID(std::int64_t cmdID);

 private:
  friend class cache::Registry;

  /// One-line rendering for log lines: the uuid, the connections, the two lists.
  /// Reads the connection fields: the registry lock is held.
  std::string Render();
  /// Empties one page's pending list, under its mutex (the page has disconnected).
  void ClearCmdIDs(bool isVoice);

  // Guarded by the registry lock.
  ws::ConnPtr MobileConn;
  ws::ConnPtr VoiceConn;

  // Guarded by mobileCmdMu / voiceCmdMu.
  std::vector<std::int64_t> MobileCmdIDs;
  std::mutex mobileCmdMu;
  std::vector<std::int64_t> VoiceCmdIDs;
  std::mutex voiceCmdMu;

  /// Held for the whole of every send made through the record.
  std::mutex mu;
};

}  // namespace structs
