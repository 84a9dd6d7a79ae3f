/*
 * Wraps a WebSocket handler as a plain route: an incomplete handshake is answered at once, a
 * complete one only leaves the handler and limits in the context state.
 */
#include "platform/http/webSocketRoute.h"

#include <memory>

#include "platform/http/ContextState.h"
#include "platform/http/httpText.h"

namespace http {

namespace bhttp = boost::beast::http;

namespace {

constexpr std::size_t maxKeyLength = 24;  // base64 of 16 bytes; Beast refuses longer keys with 400

bool isCompleteHandshake(Context& ctx, const ContextState::Request& req) {
  auto key = req[bhttp::field::sec_websocket_key];
  // Only the key's length is checked: 24 characters pass undecoded, 25 get the 426 answer.
  return req.method() == bhttp::verb::get && ctx.IsWebSocketUpgrade() &&
         AnyFieldHasToken(req, bhttp::field::sec_websocket_version, "13") && !key.empty() &&
         key.size() <= maxKeyLength;
}

}  // namespace

Handler WebSocketRoute(ws::Handler handler, ws::Limits limits) {
  auto shared = std::make_shared<const ws::Limits>(std::move(limits));
  return [handler = std::move(handler), shared](Context& ctx) -> boost::asio::awaitable<void> {
    ContextState& s = ctx.State();
    if (!isCompleteHandshake(ctx, s.req)) {
      ctx.Set("Sec-WebSocket-Version", "13");
      ctx.SendStatus(426);
      co_return;
    }
    // Copied, not moved: the same closure serves later requests, which share one immutable Limits.
    s.upgrade = ContextState::Upgrade{handler, shared};
  };
}

}  // namespace http
