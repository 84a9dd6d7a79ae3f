#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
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

/// The commands that wait (a timer, the store) that one page of a record may have running at once.
inline constexpr int maxWaitingCommands = 4;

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
  errors::Error SendBinaryMessage(const ws::ConnPtr& conn, std::string_view msg, ws::Share share = ws::Share::Whole,
                                  const ws::ConnPtr& from = {});

  /// Runs f on one page's list of pending command IDs under the list's mutex, as one step
  /// (the router's check-and-add). f must not take the registry lock or send.
  template <class F>
  decltype(auto) WithCmdIDs(bool isVoice, F&& f) {
    std::lock_guard lock(isVoice ? voiceCmdMu : mobileCmdMu);
    return std::forward<F>(f)(isVoice ? VoiceCmdIDs : MobileCmdIDs);
  }

  /// How many times one page's pending list has been emptied because its connection left. Read it
  /// inside WithCmdIDs, under the list's mutex, to know which list an ID was added to.
  std::uint64_t CmdIDsGeneration(bool isVoice) const { return isVoice ? voiceCmdGeneration : mobileCmdGeneration; }

  /// Removes a request's ID from one page's list. Given the generation the ID was added in, an
  /// ID whose list has been emptied since counts as not found, so that an older connection's
  /// request ending never frees the same ID of a newer connection's request that still runs.
  void RemoveVoiceCmdID(std::int64_t cmdID, std::optional<std::uint64_t> addedIn = std::nullopt);
  void RemoveMobileCmdID(std::int64_t cmdID, std::optional<std::uint64_t> addedIn = std::nullopt);

  /// Takes one of the page's maxWaitingCommands slots for a command that waits; false, taking
  /// nothing, when all are taken. The count belongs to the record, not to the connection: the
  /// tasks of a page's earlier connection keep theirs until they end.
  bool TryTakeWaitingSlot(bool isVoice);
  /// Gives back a slot that TryTakeWaitingSlot took.
  void GiveBackWaitingSlot(bool isVoice);
  /// Notes one frame refused for want of a slot. Returns the refusals not yet reported (this one
  /// included) when a warning is due, that is at most once a second per page; otherwise 0.
  std::uint64_t NoteRefusal(bool isVoice, std::chrono::steady_clock::time_point now);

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
  std::uint64_t mobileCmdGeneration = 0;
  std::mutex mobileCmdMu;
  std::vector<std::int64_t> VoiceCmdIDs;
  std::uint64_t voiceCmdGeneration = 0;
  std::mutex voiceCmdMu;

  /// Held for the whole of every send made through the record, so those sends reach the
  /// connection one at a time, in the order they took it, as the record promises its callers.
  /// Each write is already whole without it (the connection has a lock of its own); sends that
  /// go to the connection directly, as the game side's do, do not take it.
  std::mutex mu;

  /// One page's commands that wait, and the refusals since its last warning; lock-free, since
  /// a page's flood of commands is counted on its thread while its tasks end on theirs.
  struct WaitingCommands {
    std::atomic<int> running{0};
    std::atomic<std::uint64_t> unreported{0};
    std::atomic<std::chrono::steady_clock::rep> lastWarning{0};  // 0: never
  };
  WaitingCommands& waitingOf(bool isVoice) { return isVoice ? voiceWaiting : mobileWaiting; }
  WaitingCommands voiceWaiting;
  WaitingCommands mobileWaiting;
};

}  // namespace structs
