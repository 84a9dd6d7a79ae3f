#include "servers/web/pagePlacement.h"

#include "modules/cache/cache.h"
#include "servers/web/socketHub.h"

namespace servers::web {

boost::asio::io_context* BesideOtherPage(const std::string& token, const structs::WebClientDb& player) {
  const auto page = PageOf(token, player);
  if (!page) return nullptr;  // no page of this player: it attaches nothing, anywhere will do
  const ws::ConnPtr other =
      cache::Registries().FindPageConn(player.Uuid, *page == cache::Page::Voice ? cache::Page::Mobile : cache::Page::Voice);
  return other ? other->Home() : nullptr;
}

}  // namespace servers::web
