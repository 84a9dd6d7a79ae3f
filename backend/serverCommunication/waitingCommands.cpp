/*
 * Caps the waiting commands a page runs at once and counts the refused ones. Take claims a slot on
 * the page's record; the WaitingSlot then moves into the command's coroutine, and its destructor
 * gives the slot back when that frame goes. The refusal counters are shared by the whole process,
 * indexed by page, and read by WriteMetrics.
 */
#include "serverCommunication/waitingCommands.h"

#include <array>
#include <chrono>

#include "modules/logger/logger.h"
#include "platform/metrics/metrics.h"

namespace serverCommunication {

namespace {

/// Refused waiting commands by page (voice, mobile) and outcome.
struct Refusals {
  std::array<metrics::Counter, 2> busy, dropped;
};

Refusals& refusals() {
  static auto* all = new Refusals;  // bumped until the process ends
  return *all;
}

std::size_t pageIndex(bool isVoice) { return isVoice ? 0 : 1; }

}  // namespace

WaitingSlot WaitingSlot::Take(std::shared_ptr<structs::WebClient> client, bool isVoice) {
  // A null client also yields an empty slot, so the caller must test the client itself to tell a
  // missing record from a full page.
  if (!client || !client->TryTakeWaitingSlot(isVoice)) return WaitingSlot(nullptr, isVoice);
  return WaitingSlot(std::move(client), isVoice);
}

// Moving the shared_ptr leaves the source null, so only the final holder gives the slot back;
// copying it would return one slot twice.
WaitingSlot::WaitingSlot(WaitingSlot&& other) noexcept
    : client_(std::move(other.client_)), isVoice_(other.isVoice_) {}

WaitingSlot::~WaitingSlot() {
  if (client_) client_->GiveBackWaitingSlot(isVoice_);
}

void CountWaitingCommandBusy(bool isVoice) { refusals().busy[pageIndex(isVoice)].Add(); }

void CountWaitingCommandDropped(structs::WebClient& client, bool isVoice, const ws::ConnPtr& conn) {
  refusals().dropped[pageIndex(isVoice)].Add();
  // The counter above rises for every drop; a zero from NoteRefusal only skips the warning.
  if (const std::uint64_t dropped = client.NoteRefusal(isVoice, std::chrono::steady_clock::now()))
    logger::Web.Warning("waiting commands: the page has", structs::maxWaitingCommands, "running, frames dropped:",
                        dropped, "peer", conn->Describe());
}

void CountWaitingCommandOrphaned(bool isVoice) { refusals().dropped[pageIndex(isVoice)].Add(); }

void WriteMetrics(std::string& out) {
  constexpr const char* name = "relay_waiting_commands_refused_total";
  metrics::WriteFamily(out, name, "counter",
                       "Waiting commands (28450, 36006) refused without a task, the page having 4 running: "
                       "busy (a request, answered 12) or dropped.");
  for (bool isVoice : {true, false}) {
    const char* page = isVoice ? "voice" : "mobile";
    metrics::WriteSample(out, name, {{"page", page}, {"outcome", "busy"}},
                         static_cast<double>(refusals().busy[pageIndex(isVoice)].Value()));
    metrics::WriteSample(out, name, {{"page", page}, {"outcome", "dropped"}},
                         static_cast<double>(refusals().dropped[pageIndex(isVoice)].Value()));
  }
}

}  // namespace serverCommunication
