// The frame path for page frames, after the web router: the player's record. A send through it
// holds the record's mutex while the frame is queued on the connection (wsConnection.cpp).

#include "modules/structs/WebClient.h"

#include "modules/logger/logger.h"

namespace structs {

std::int64_t getCmdIDIndexFromList(const std::vector<std::int64_t>& arr, std::int64_t cmdID) {
  for (std::size_t i = 0; i < arr.size(); ++i) {
    if (arr[i] == cmdID) {
      logger::Web.Debug("getCmdIDIndexFromList", i);
      return static_cast<std::int64_t>(i);
    }
  }
  return -1;
}

errors::Result<std::vector<std::int64_t>> removeCmdIDFromList(const std::vector<std::int64_t>& arr, std::int64_t cmdID) {
  const std::int64_t index = getCmdIDIndexFromList(arr, cmdID);
  if (index == -1) {
    logger::Web.Warning("index", -1);
    return {{}, errors::Error("index not found")};
  }
  logger::Web.Debug("removeFromList before append", arr);
  std::vector<std::int64_t> shorter = arr;
  shorter.erase(shorter.begin() + index);
  logger::Web.Debug("removeFromList after append", shorter);
  return {std::move(shorter), {}};
}

errors::Error WebClient::SendBinaryMessage(const ws::ConnPtr& conn, std::string_view msg, ws::Share share,
                                           const ws::ConnPtr& from) {
  // mu orders the sends made through this record (the connection's own lock already keeps
  // each write whole); the write only queues the message, so mu is held for no longer than that.
  std::lock_guard held(mu);
  return conn->WriteBinary(msg, share, from);
}

namespace {

void removeFrom(std::vector<std::int64_t>& list, const std::uint64_t& generation, std::mutex& listMu,
                std::int64_t cmdID, std::optional<std::uint64_t> addedIn, const logger::Logger& log) {
  static const std::vector<std::int64_t> emptied;
  std::lock_guard lock(listMu);
  const bool sameList = !addedIn || *addedIn == generation;
  auto [shorter, err] = removeCmdIDFromList(sameList ? list : emptied, cmdID);
  if (err) {
    log.Warning("removeCmdIDFromList:", err);
    return;
  }
  list = std::move(shorter);
}

}  // namespace

void WebClient::RemoveVoiceCmdID(std::int64_t cmdID, std::optional<std::uint64_t> addedIn) {
  removeFrom(VoiceCmdIDs, voiceCmdGeneration, voiceCmdMu, cmdID, addedIn, logger::WebVoice);
}

void WebClient::RemoveMobileCmdID(std::int64_t cmdID, std::optional<std::uint64_t> addedIn) {
  removeFrom(MobileCmdIDs, mobileCmdGeneration, mobileCmdMu, cmdID, addedIn, logger::WebMobile);
}

bool WebClient::TryTakeWaitingSlot(bool isVoice) {
  std::atomic<int>& running = waitingOf(isVoice).running;
  int now = running.load(std::memory_order_relaxed);
  do {
    if (now >= maxWaitingCommands) return false;
  } while (!running.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
  return true;
}

void WebClient::GiveBackWaitingSlot(bool isVoice) {
  waitingOf(isVoice).running.fetch_sub(1, std::memory_order_relaxed);
}

std::uint64_t WebClient::NoteRefusal(bool isVoice, std::chrono::steady_clock::time_point now) {
  WaitingCommands& w = waitingOf(isVoice);
  w.unreported.fetch_add(1, std::memory_order_relaxed);
  const auto at = now.time_since_epoch().count();
  auto last = w.lastWarning.load(std::memory_order_relaxed);
  const auto second = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(1)).count();
  // Whoever moves the time of the last warning on is the one that warns.
  if (last != 0 && at - last < second) return 0;
  if (!w.lastWarning.compare_exchange_strong(last, at, std::memory_order_relaxed)) return 0;
  return w.unreported.exchange(0, std::memory_order_relaxed);
}

void WebClient::ClearCmdIDs(bool isVoice) {
  std::lock_guard lock(isVoice ? voiceCmdMu : mobileCmdMu);
  (isVoice ? VoiceCmdIDs : MobileCmdIDs).clear();
  ++(isVoice ? voiceCmdGeneration : mobileCmdGeneration);
}

std::string WebClient::Render() {
  std::string out = "{Uuid:" + Uuid;
  out += " MobileConn:";
  out += MobileConn ? MobileConn->Describe() : "<nil>";
  out += " VoiceConn:";
  out += VoiceConn ? VoiceConn->Describe() : "<nil>";
  {
    std::lock_guard lock(mobileCmdMu);
    out += " MobileCmdIDs:";
    logger::AppendValue(out, MobileCmdIDs);
  }
  {
    std::lock_guard lock(voiceCmdMu);
    out += " VoiceCmdIDs:";
    logger::AppendValue(out, VoiceCmdIDs);
  }
  out += "}";
  return out;
}

}  // namespace structs
