// The frame path begins here: a connection's reader. It reads each message on the connection's
// own I/O thread and hands it to its server's hub (hub.cpp) there and then.

#include "servers/reader.h"

#include <exception>

#include "platform/executors/executors.h"
#include "servers/frameLog.h"

namespace servers {

namespace {

/// Close codes that mean the peer simply went away; they are not worth a line.
bool isQuietClose(int code) { return code == 0 || code == 1001 || code == 1006; }

}  // namespace

boost::asio::awaitable<void> ReadUntilClosed(ws::ConnPtr conn, Registration registration, HandToHub hand,
                                             ReaderLog how) {
  ++how.stats->open;
  FrameLogBudget frameLines(how.frameLineCap, how.log, how.frameLineLevel);
  try {
    hand(co_await registration(conn));
    for (;;) {
      ws::ReadResult msg = co_await conn->Read();
      if (how.logRecv) how.log.Debug("recv", logger::Bytes{msg.Data});
      if (msg.Err) {
        if (!isQuietClose(msg.Err.CloseCode())) how.log.Log(how.level, "read error:", msg.Err);
        break;
      }
      if (msg.Type == ws::BinaryMessage) {
        how.stats->framesReceived.Add();
        hand(structs::SocketBroadcastData{conn, std::move(msg.Data), frameLines.Take()});
      }
      else
        how.log.Log(how.level, "websocket message received of type", msg.Type);
    }
  } catch (...) {
    // Whatever was thrown, and by whom (the connection, the registration, the hub).
    how.log.Error("reader:", executors::WhatOf(std::current_exception()));
  }
  // Either way the hub must learn that the connection has ended, and the connection must close:
  // a registry that kept it would route to a connection nobody reads.
  try {
    hand(Unregister{conn});
  } catch (...) {
    how.log.Error("reader: unregister:", executors::WhatOf(std::current_exception()));
  }
  conn->Close();
  --how.stats->open;
}

}  // namespace servers
