/*
 * Hands the mobile page's login to the shared SwapWebCode, naming the route parameter that carries
 * the code.
 */
#include "routers/api/v1/mobile/mobile.h"

#include "routers/api/v1/login/login.h"

namespace api::v1::mobile {

boost::asio::awaitable<void> GetMobileWebToken(http::Context& ctx) {
  logger::WebMobile.Info("mobileWebCode");  // never the code itself
  co_await login::SwapWebCode(ctx, mongo::Page::Mobile, "mobileWebCode", logger::WebMobile);
}

}  // namespace api::v1::mobile
