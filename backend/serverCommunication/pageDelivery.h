#pragma once

#include <cstdint>
#include <string>

#include "platform/executors/executors.h"
#include "platform/http/webSocket.h"

namespace serverCommunication {

/// Delivers a game server's frame to a page found for it: the web frame (status, cmdID,
/// cmdNumber, args) is encoded and queued on the page's connection, with the warning "write:"
/// (t=minecraft) when that fails.
///
/// On the page's own I/O thread, or on a thread that runs no I/O loop, at once. From another I/O
/// thread (a game server's reader, whose one connection carries frames for pages on every
/// thread) it is handed over instead, so that what each page costs is paid on that page's thread:
/// the frames for one thread are gathered during the pass and go there in one post at its end,
/// in their order. Frames of one sender to one page therefore keep their order (a page's thread
/// never changes), while the decision that the page is here, and what goes back to the sender
/// (a 14, a reply), stays on the reader's thread in the order of its frames.
void DeliverToPage(ws::ConnPtr page, std::int64_t status, std::int64_t cmdID, std::int64_t cmdNumber,
                   std::string args);

/// The handovers' per-thread state, for executors::AddPassHooks before RunIo: each I/O thread
/// gathers its frames for the other threads during a pass and sends them at its end. A process
/// that registers none writes or posts each frame at once.
executors::PassHooks DeliveryPassHooks();

}  // namespace serverCommunication
