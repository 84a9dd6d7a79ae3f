#include "routers/api/v1/login/login.h"

#include <chrono>

#include "modules/util/util.h"
#include "platform/http/Context.h"

namespace api::v1::login {

namespace {
constexpr std::size_t tokenLength = 64;
constexpr auto cookieLifetime = std::chrono::seconds(604800);  // seven days
}  // namespace

boost::asio::awaitable<void> SwapWebCode(http::Context& ctx, mongo::Page page, std::string_view param,
                                         const logger::Logger& pageLog) {
  const std::string code = ctx.Params(param);
  auto [fields, err] = co_await mongo::FindPlayerByWebCode(page, code);
  if (err) {
    logger::Mongo.Info("err", err);
    ctx.SendStatus(401);
    co_return;
  }

  errors::Error randomErr;
  const std::string token = util::GenerateRandomString(tokenLength, randomErr);
  if (randomErr) {
    pageLog.Info("err", randomErr);
    ctx.SendStatus(401);
    co_return;
  }

  // The cookie goes out only once the token is stored: a cookie that admits nothing is no login.
  if (auto updErr = co_await mongo::StartWebSession(page, fields.Uuid, token)) {
    pageLog.Info("err1", updErr);
    ctx.SendStatus(401);
    co_return;
  }
  http::Cookie cookie;
  cookie.Name = "token";
  cookie.Value = token;
  cookie.Expires = std::chrono::system_clock::now() + cookieLifetime;
  cookie.Secure = true;
  cookie.HTTPOnly = true;
  ctx.SetCookie(cookie);
  ctx.SendStatus(200);
}

}  // namespace api::v1::login
