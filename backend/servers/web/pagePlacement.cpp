#include "servers/web/pagePlacement.h"

#include "modules/cache/cache.h"
#include "modules/util/util.h"

namespace servers::web {

boost::asio::io_context* BesideOtherPage(const std::string& token, const structs::WebClientDb& player) {
  const bool voice = util::EqualConstantTime(util::DigestSecret(token), player.VoiceSessionToken);
  const ws::ConnPtr other =
      cache::Registries().FindPageConn(player.Uuid, voice ? cache::Page::Mobile : cache::Page::Voice);
  return other ? other->Home() : nullptr;
}

}  // namespace servers::web
