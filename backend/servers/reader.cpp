#include "servers/reader.h"

namespace servers {

namespace {

/// Close codes that mean the peer simply went away; they are not worth a line.
bool isQuietClose(int code) { return code == 0 || code == 1001 || code == 1006; }

}  // namespace

boost::asio::awaitable<void> ReadUntilClosed(ws::ConnPtr conn, PutToHub put, ReaderLog how) {
  try {
    // Items are named before they are handed over: GCC 12 mishandles temporaries that own
    // memory inside a co_await expression.
    HubItem registered = Register{conn};
    co_await put(std::move(registered));
    for (;;) {
      ws::ReadResult msg = co_await conn->Read();
      if (how.logRecv) how.log.Debug("recv", logger::Bytes{msg.Data});
      if (msg.Err) {
        if (!isQuietClose(msg.CloseCode)) how.log.Log(how.level, "read error:", msg.Err);
        break;
      }
      if (msg.Type == ws::BinaryMessage) {
        HubItem received = structs::SocketBroadcastData{conn, std::move(msg.Data)};
        co_await put(std::move(received));
      } else {
        how.log.Log(how.level, "websocket message received of type", msg.Type);
      }
    }
  } catch (const std::exception& e) {
    how.log.Error("reader:", e.what());
  }
  // Either way the hub must learn that the connection has ended.
  HubItem ended = Unregister{conn};
  co_await put(std::move(ended));
  conn->Close();
}

}  // namespace servers
