#include "servers/web/admission.h"

#include <array>
#include <chrono>

#include "modules/configs/serverConfig/serverConfig.h"
#include "modules/logger/logger.h"
#include "modules/mongo/mongo.h"
#include "modules/util/FailureThrottle.h"
#include "platform/http/Context.h"
#include "platform/metrics/metrics.h"
#include "routers/api/v1/login/login.h"
#include "serverCommunication/crossing.h"
#include "servers/web/connectionCaps.h"
#include "servers/web/pagePlacement.h"

namespace servers::web {

namespace {

using util::FailureThrottle;

/// Why /ws answered 429 before any look-up.
enum class Refusal : std::size_t { Throttled, AddressCap };
constexpr std::array<const char*, 2> refusalNames = {"throttled", "address_cap"};
std::array<metrics::Counter, refusalNames.size()> refusals;

FailureThrottle& throttle() {
  const auto& cfg = serverConfig::Cfg.Servers.WebServer;
  static FailureThrottle theThrottle(cfg.MaxAdmissionFailuresPerMinute, FailureThrottle::defaultWindow,
                                     static_cast<std::size_t>(cfg.ThrottleAddresses));
  return theThrottle;
}

AddressConnections& addressConnections() {
  static AddressConnections table(static_cast<std::size_t>(serverConfig::Cfg.Servers.WebServer.MaxConnectionsPerAddress));
  return table;
}

TokenConnections& tokenConnections() {
  static TokenConnections table(static_cast<std::size_t>(serverConfig::Cfg.Servers.WebServer.MaxConnectionsPerToken));
  return table;
}

void refuse(http::Context& ctx, Refusal why, std::chrono::seconds retryAfter) {
  refusals[static_cast<std::size_t>(why)].Add();
  if (retryAfter.count() > 0) ctx.Set("Retry-After", std::to_string(retryAfter.count()));
  ctx.SendStatus(429);
}

}  // namespace

boost::asio::awaitable<void> admitWebSocket(http::Context& ctx) {
  if (!serverCommunication::ClusterServing()) {
    // Cut off from the other nodes: a page attached here could reach nobody and nobody it.
    ctx.SendStatus(503);
    co_return;
  }
  const std::string token = ctx.Cookies("token");
  if (token.empty()) {
    ctx.SendStatus(401);
    co_return;
  }
  const std::string client = api::v1::login::ClientKey(ctx);
  // Both refusals come before the look-up: an address that holds its connections, or has guessed
  // too many cookies, costs the store nothing more.
  std::shared_ptr<void> slot = addressConnections().Take(client);
  if (!slot) {
    refuse(ctx, Refusal::AddressCap, std::chrono::seconds(0));
    co_return;
  }
  auto answer = throttle().Reserve(client, FailureThrottle::Clock::now());
  if (answer.verdict != FailureThrottle::Verdict::Granted) {
    refuse(ctx, Refusal::Throttled, answer.retryAfter);
    co_return;
  }
  auto [db, err] = co_await mongo::FindPlayerBySessionToken(token);
  if (err || (db.VoiceSessionToken.empty() && db.MobileSessionToken.empty())) {
    logger::Mongo.Warning("err", err);
    // Only a cookie the store did not know counts: a store that failed or timed out could not tell.
    if (!err || err.GetKind() == errors::Kind::NoDocument) {
      if (auto refusedFor = answer.reservation.Fail(FailureThrottle::Clock::now()))
        logger::Web.Warning("unknown session cookies from", client, "reached", throttle().MaxFailures(),
                            "a minute: throttled for", refusedFor->count(), "s");
    }
    ctx.SendStatus(401);
    co_return;
  }
  answer.reservation.Release();
  if (!ctx.IsWebSocketUpgrade()) {
    ctx.SendStatus(426);
    co_return;
  }
  ctx.KeepWhileConnected(std::move(slot));
  if (auto* home = BesideOtherPage(token, db)) ctx.ServeOn(*home);
  co_await ctx.Next();
}

void JoinToken(const std::string& tokenDigest, const ws::ConnPtr& conn) {
  for (const auto& old : tokenConnections().Join(tokenDigest, conn))
    old->CloseForPolicy(ws::LimitKind::TokenCap,
                        "more than " + std::to_string(serverConfig::Cfg.Servers.WebServer.MaxConnectionsPerToken) +
                            " connections with one session token: the oldest closed");
}

void LeaveToken(const ws::Connection* conn) { tokenConnections().Leave(conn); }

void WriteAdmissionMetrics(std::string& out) {
  metrics::WriteFamily(out, "relay_ws_refused_total", "counter",
                       "Page connections answered 429 before any look-up, by reason.");
  for (std::size_t r = 0; r < refusalNames.size(); ++r)
    metrics::WriteSample(out, "relay_ws_refused_total", {{"reason", refusalNames[r]}},
                         static_cast<double>(refusals[r].Value()));
  metrics::WriteFamily(out, "relay_ws_throttled_addresses", "gauge",
                       "Client addresses whose page connections are refused for unknown cookies until their window ends.");
  metrics::WriteSample(out, "relay_ws_throttled_addresses", {},
                       static_cast<double>(throttle().ThrottledAddresses(FailureThrottle::Clock::now())));
  metrics::WriteFamily(out, "relay_ws_client_addresses", "gauge", "Client addresses with a page connection open.");
  metrics::WriteSample(out, "relay_ws_client_addresses", {}, static_cast<double>(addressConnections().Addresses()));
}

}  // namespace servers::web
