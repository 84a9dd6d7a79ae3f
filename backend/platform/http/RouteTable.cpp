/*
 * Keeps middleware and routes in one list and walks it once per request. The walk's position lives
 * in the request's state, so a handler that awaits Next continues after its own entry and gets
 * control back when the later handlers are done.
 */
#include "platform/http/RouteTable.h"

#include "platform/http/ContextState.h"

namespace http {

void RouteTable::AddMiddleware(const std::string& prefix, Handler handler) {
  entries.push_back(Entry{true, prefix, {}, std::move(handler)});
}

void RouteTable::AddRoute(const std::string& path, Handler handler) {
  entries.push_back(Entry{false, {}, ParsePattern(path), std::move(handler)});
}

boost::asio::awaitable<void> RunNext(Context& ctx) {
  ContextState& s = ctx.State();
  namespace bhttp = boost::beast::http;
  const bool getOrHead = s.req.method() == bhttp::verb::get || s.req.method() == bhttp::verb::head;
  const auto& entries = s.table->entries;
  while (s.next < entries.size()) {
    // The position moves on before the handler runs; otherwise a middleware calling Next would
    // find itself again.
    const RouteTable::Entry& e = entries[s.next++];
    if (e.middleware) {
      if (!MatchPrefix(e.prefix, s.path)) continue;
    } else {
      Params params;
      if (!getOrHead || !MatchPattern(e.pattern, s.path, params)) continue;
      s.params = std::move(params);
    }
    co_await e.handler(ctx);
    co_return;
  }

  // GET and HEAD have already tried every remaining route, so only other methods can end in 405.
  if (!getOrHead) {
    Params unused;
    for (const auto& e : entries) {
      if (!e.middleware && MatchPattern(e.pattern, s.path, unused)) {
        ctx.SendStatus(405);
        co_return;
      }
    }
  }
  ctx.Status(404);
  ctx.Set("Content-Type", "text/plain; charset=utf-8");
  s.res.body() = "Cannot " + s.method + " " + s.path;
}

}  // namespace http
