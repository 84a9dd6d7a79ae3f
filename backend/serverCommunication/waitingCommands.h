#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "modules/structs/WebClient.h"
#include "platform/http/webSocket.h"

namespace serverCommunication {

/// One of a page's slots for a command that waits (WebClient::maxWaitingCommands), held by the
/// command's task and given back when the task's frame goes, however the task ends.
class WaitingSlot {
 public:
  /// A slot of the page's, or an empty one when the page has every slot taken.
  static WaitingSlot Take(std::shared_ptr<structs::WebClient> client, bool isVoice);

  WaitingSlot(WaitingSlot&& other) noexcept;
  WaitingSlot& operator=(WaitingSlot&&) = delete;
  WaitingSlot(const WaitingSlot&) = delete;
  WaitingSlot& operator=(const WaitingSlot&) = delete;
  ~WaitingSlot();

  explicit operator bool() const { return client_ != nullptr; }

 private:
  WaitingSlot(std::shared_ptr<structs::WebClient> client, bool isVoice)
      : client_(std::move(client)), isVoice_(isVoice) {}

  std::shared_ptr<structs::WebClient> client_;
  bool isVoice_ = false;
};

/// Counts a request refused for want of a slot (it is answered with status 12).
void CountWaitingCommandBusy(bool isVoice);

/// Counts a frame of another status dropped for want of a slot, with a warning naming the page's
/// peer at most once a second per page (how many were dropped since the last one).
void CountWaitingCommandDropped(structs::WebClient& client, bool isVoice, const ws::ConnPtr& conn);

/// Counts a waiting command's frame dropped because no record holds the page any more.
void CountWaitingCommandOrphaned(bool isVoice);

/// Appends the web router's metrics in the Prometheus text format.
void WriteMetrics(std::string& out);

}  // namespace serverCommunication
