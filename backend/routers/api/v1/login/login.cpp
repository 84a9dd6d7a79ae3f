#include "routers/api/v1/login/login.h"

#include <array>
#include <chrono>
#include <memory>
#include <stdexcept>

#include "modules/configs/serverConfig/serverConfig.h"
#include "modules/util/FailureThrottle.h"
#include "modules/util/clientAddress.h"
#include "modules/util/addresses.h"
#include "modules/util/util.h"
#include "platform/http/Context.h"
#include "platform/metrics/metrics.h"

namespace api::v1::login {

namespace {

constexpr std::size_t tokenLength = 64;
constexpr auto cookieLifetime = std::chrono::seconds(604800);  // seven days

enum class Outcome { Ok, UnknownCode, StoreFailed, RandomFailed, UpdateFailed };
// Indexed by the value of Outcome, so both lists must keep the same order and length.
constexpr std::array<const char*, 5> outcomeNames = {"ok", "unknown_code", "store_error", "random_failed",
                                                     "update_failed"};
std::array<std::array<metrics::Counter, outcomeNames.size()>, 2> attempts;  // voice, mobile
std::array<metrics::Counter, 2> throttledAnswers;                            // voice, mobile

// Index 0 is labelled "voice" and 1 "mobile" in WriteMetrics, so the two must change together. A
// page other than Voice counts as mobile.
std::size_t pageIndex(mongo::Page page) { return page == mongo::Page::Voice ? 0 : 1; }

void count(mongo::Page page, Outcome outcome) { attempts[pageIndex(page)][static_cast<std::size_t>(outcome)].Add(); }

using util::FailureThrottle;

/// servers.web.trusted_proxies, a comma-separated list, as addresses.
std::vector<util::IpAddress> parseTrustedProxies(const std::string& list) {
  std::vector<util::IpAddress> out;
  // Checked at start-up: every entry is an address.
  for (const auto& text : util::SplitList(list))
    if (auto address = util::ParseIpAddress(text)) out.push_back(*address);
  return out;
}

/// The logins' state from servers.web, built once by StartLogins. Both pages share one throttle:
/// alternating between them buys an address no more guesses.
struct Logins {
  explicit Logins(const serverConfig::WebServer& settings)
      : throttle(settings.MaxLoginFailuresPerMinute, FailureThrottle::defaultWindow,
                 static_cast<std::size_t>(settings.ThrottleAddresses)),
        trustedProxies(parseTrustedProxies(settings.TrustedProxies)) {}

  FailureThrottle throttle;
  const std::vector<util::IpAddress> trustedProxies;
};

std::unique_ptr<Logins> logins;  // set once, before the listener takes a request

Logins& started() {
  if (!logins) throw std::logic_error("logins used before StartLogins");
  return *logins;
}

FailureThrottle& throttle() { return started().throttle; }

/// A 401 for a wrong code, which counts against the client's address; the failure that reaches
/// the limit says so once.
void refuseGuess(http::Context& ctx, FailureThrottle::Reservation& guess, const std::string& client,
                 const logger::Logger& pageLog) {
  if (auto refusedFor = guess.Fail(FailureThrottle::Clock::now()))
    pageLog.Warning("login failures from", client, "reached", throttle().MaxFailures(), "a minute: throttled for",
                    refusedFor->count(), "s");
  ctx.SendStatus(401);
}

}  // namespace

void StartLogins(const serverConfig::WebServer& settings) {
  if (logins) throw std::logic_error("logins started twice");
  logins = std::make_unique<Logins>(settings);
}

const std::vector<util::IpAddress>& TrustedProxies() { return started().trustedProxies; }

std::string ClientKey(const http::Context& ctx) {
  return util::ClientKey(ctx.IP(), ctx.GetAll("X-Forwarded-For"), TrustedProxies());
}

void WriteMetrics(std::string& out) {
  metrics::WriteFamily(out, "relay_login_attempts_total", "counter", "Web-code logins, by page and outcome.");
  for (std::size_t page = 0; page < 2; ++page)
    for (std::size_t o = 0; o < outcomeNames.size(); ++o)
      metrics::WriteSample(out, "relay_login_attempts_total",
                           {{"page", page == 0 ? "voice" : "mobile"}, {"outcome", outcomeNames[o]}},
                           static_cast<double>(attempts[page][o].Value()));
  metrics::WriteFamily(out, "relay_login_throttled_total", "counter",
                       "Logins answered 429 because their address had too many failures, by page.");
  for (std::size_t page = 0; page < 2; ++page)
    metrics::WriteSample(out, "relay_login_throttled_total", {{"page", page == 0 ? "voice" : "mobile"}},
                         static_cast<double>(throttledAnswers[page].Value()));
  metrics::WriteFamily(out, "relay_login_throttled_addresses", "gauge",
                       "Client addresses whose logins are refused until their window ends.");
  metrics::WriteSample(out, "relay_login_throttled_addresses", {},
                       static_cast<double>(throttle().ThrottledAddresses(FailureThrottle::Clock::now())));
}

boost::asio::awaitable<void> SwapWebCode(http::Context& ctx, mongo::Page page, std::string_view param,
                                         const logger::Logger& pageLog) {
  const std::string client = ClientKey(ctx);
  // The failure is reserved before the look-up, and refused ones are answered before it: a
  // throttled address learns nothing, its code stays usable, and guesses raced at once try no
  // more than the limit.
  auto answer = throttle().Reserve(client, FailureThrottle::Clock::now());
  if (answer.verdict != FailureThrottle::Verdict::Granted) {
    throttledAnswers[pageIndex(page)].Add();
    ctx.Set("Retry-After", std::to_string(answer.retryAfter.count()));
    ctx.SendStatus(429);
    co_return;
  }
  FailureThrottle::Reservation& guess = answer.reservation;

  const std::string code = ctx.Params(param);
  auto [fields, err] = co_await mongo::FindPlayerByWebCode(page, code);
  if (err) {
    logger::Mongo.Info("err", err);
    if (err.GetKind() == errors::Kind::NoDocument) {
      count(page, Outcome::UnknownCode);
      refuseGuess(ctx, guess, client, pageLog);
      co_return;
    }
    // The store could not tell: no guess was answered, so none is counted.
    count(page, Outcome::StoreFailed);
    ctx.SendStatus(401);
    co_return;
  }
  // The code was right: whatever fails from here on is no wrong guess.
  guess.Release();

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
