#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "modules/structs/WebClient.h"
#include "platform/http/webSocket.h"

namespace serverCommunication {

/// The player's record, made (and registered) when there is none.
std::shared_ptr<structs::WebClient> GetWebClientByUuid(const std::string& Uuid);

/// The record whose VoiceConn or MobileConn is conn, or none.
std::shared_ptr<structs::WebClient> getWebClientByConn(const ws::ConnPtr& conn);

/// Whether the player has a voice page or a mobile page connected (makes the record when there is none).
bool IsVoiceAndMobileSocketConnected(const std::string& uuid);

/// Whether some entry of arr equals cmdID; the caller holds the list's mutex.
bool isCmdIDInList(const std::vector<std::int64_t>& arr, std::int64_t cmdID);

/// Routes one frame that a page sent. Every route but a waiting command runs here, on the
/// caller's thread, and only queues its frames; a command that waits (28450's timer, 36006's
/// store write) goes on in a task of its own, so that it holds up only itself; a page has at most
/// structs::maxWaitingCommands of them at once, beyond which a request is answered busy (12) and any
/// other frame is dropped (waitingCommands.h).
void HandleWebMessage(bool isVoice, const ws::ConnPtr& conn, const std::string& uuid, std::int64_t status,
                      std::int64_t cmdID, std::int64_t dest, std::int64_t cmdNumber, std::string args);
/// The same for a frame whose sender's record the hub has found already: `otherPage` is that
/// record's other page connection as the hub's look-up read it (null when not connected), so
/// that a frame to the other page looks nothing up again.
void HandleWebMessage(bool isVoice, const ws::ConnPtr& conn, const std::string& uuid, ws::ConnPtr otherPage,
                      std::int64_t status, std::int64_t cmdID, std::int64_t dest, std::int64_t cmdNumber,
                      std::string args);

/// The commands that wait (see HandleWebMessage) and have not finished yet: what a stop gives time.
std::size_t WaitingCommands();

}  // namespace serverCommunication
