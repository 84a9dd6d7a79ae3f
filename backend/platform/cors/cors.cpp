/*
 * Turns a comma-separated origin list into a handler that matches each request's Origin against
 * it, then either answers a preflight itself or sets the headers and runs the rest of the chain.
 */
#include "platform/cors/cors.h"

#include <algorithm>

#include "platform/http/httpText.h"

namespace cors {

namespace {
constexpr const char* allowedMethods = "GET,POST,HEAD,PUT,DELETE,PATCH";
}

std::vector<std::string> ParseOrigins(std::string_view text) {
  std::string compact;
  // Only the space character is dropped, so "a, b" becomes "a,b" and its second entry can match
  // exactly; a tab would stay.
  std::copy_if(text.begin(), text.end(), std::back_inserter(compact), [](char c) { return c != ' '; });
  std::vector<std::string> origins;
  for (std::string_view piece : http::Split(compact, ',')) origins.emplace_back(piece);
  return origins;
}

std::string AllowedOrigin(const std::vector<std::string>& allowed, std::string_view origin) {
  for (const auto& entry : allowed)
    if (entry == origin) return entry;
  return "";
}

http::Handler Middleware(std::vector<std::string> allowedOrigins) {
  // The coroutine reads `allowed` from the closure, not from its own frame, so the handler object
  // must outlive that read.
  return [allowed = std::move(allowedOrigins)](http::Context& ctx) -> boost::asio::awaitable<void> {
    const std::string origin = AllowedOrigin(allowed, ctx.Get("Origin"));
    if (ctx.Method() != "OPTIONS") {
      // The answer differs by origin, so a shared cache must not reuse it for another.
      ctx.Vary("Origin");
      ctx.Set("Access-Control-Allow-Origin", origin);
      ctx.Set("Access-Control-Allow-Credentials", "true");
      co_await ctx.Next();
      co_return;
    }
    ctx.Vary("Origin");
    ctx.Vary("Access-Control-Request-Method");
    ctx.Vary("Access-Control-Request-Headers");
    ctx.Set("Access-Control-Allow-Origin", origin);
    ctx.Set("Access-Control-Allow-Methods", allowedMethods);
    ctx.Set("Access-Control-Allow-Credentials", "true");
    // Echoed by name because browsers don't treat "*" as a wildcard on credentialed requests.
    if (auto headers = ctx.Get("Access-Control-Request-Headers"); !headers.empty())
      ctx.Set("Access-Control-Allow-Headers", headers);
    // Next is not called, so later handlers never see an OPTIONS request.
    ctx.SendStatus(204);
  };
}

}  // namespace cors
