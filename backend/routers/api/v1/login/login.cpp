#include "routers/api/v1/login/login.h"

#include <array>
#include <chrono>

#include "modules/util/util.h"
#include "platform/http/Context.h"
#include "platform/metrics/metrics.h"

namespace api::v1::login {

namespace {

constexpr std::size_t tokenLength = 64;
constexpr auto cookieLifetime = std::chrono::seconds(604800);  // seven days

enum class Outcome { Ok, UnknownCode, StoreFailed, RandomFailed, UpdateFailed };
constexpr std::array<const char*, 5> outcomeNames = {"ok", "unknown_code", "store_error", "random_failed",
                                                     "update_failed"};
std::array<std::array<metrics::Counter, outcomeNames.size()>, 2> attempts;  // voice, mobile

void count(mongo::Page page, Outcome outcome) {
  attempts[page == mongo::Page::Voice ? 0 : 1][static_cast<std::size_t>(outcome)].Add();
}

}  // namespace

void WriteMetrics(std::string& out) {
  metrics::WriteFamily(out, "relay_login_attempts_total", "counter", "Web-code logins, by page and outcome.");
  for (std::size_t page = 0; page < 2; ++page)
    for (std::size_t o = 0; o < outcomeNames.size(); ++o)
      metrics::WriteSample(out, "relay_login_attempts_total",
                           {{"page", page == 0 ? "voice" : "mobile"}, {"outcome", outcomeNames[o]}},
                           static_cast<double>(attempts[page][o].Value()));
}

boost::asio::awaitable<void> SwapWebCode(http::Context& ctx, mongo::Page page, std::string_view param,
                                         const logger::Logger& pageLog) {
  const std::string code = ctx.Params(param);
  auto [fields, err] = co_await mongo::FindPlayerByWebCode(page, code);
  if (err) {
    logger::Mongo.Info("err", err);
    count(page, err.Text() == mongo::noDocumentText ? Outcome::UnknownCode : Outcome::StoreFailed);
    ctx.SendStatus(401);
    co_return;
  }

  const auto [token, randomErr] = util::GenerateRandomString(tokenLength);
  if (randomErr) {
    pageLog.Info("err", randomErr);
    count(page, Outcome::RandomFailed);
    ctx.SendStatus(401);
    co_return;
  }

  // The cookie goes out only once the token is stored: a cookie that admits nothing is no login.
  if (auto updErr = co_await mongo::StartWebSession(page, fields.Uuid, token)) {
    pageLog.Info("err1", updErr);
    count(page, Outcome::UpdateFailed);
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
  count(page, Outcome::Ok);
  ctx.SendStatus(200);
}

}  // namespace api::v1::login
