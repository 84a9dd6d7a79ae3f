/*
 * Decides whether a page's WebSocket request may go on, and caps how many connections one client
 * address and one session token hold. A request passes the cluster check, the cookie check, the
 * address cap and the failure throttle before the store is asked, so the cheap refusals come
 * first. What was taken on the way, an address slot and a throttle reservation, is settled
 * according to the store's answer. StartAdmission must run before anything that touches the
 * tables; after that the token cap is kept by JoinToken and LeaveToken.
 */
#include "servers/web/admission.h"

#include <array>
#include <chrono>
#include <memory>
#include <stdexcept>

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
// In the order of Refusal's enumerators, whose values index both arrays. A new enumerator needs a
// name here, and the array's size must grow with it.
constexpr std::array<const char*, 2> refusalNames = {"throttled", "address_cap"};
std::array<metrics::Counter, refusalNames.size()> refusals;

/// The admission's tables, built once by StartAdmission; a connection's address slot refers to its
/// table, so they live until the process ends.
struct Tables {
  explicit Tables(const serverConfig::WebServer& settings)
      : throttle(settings.MaxAdmissionFailuresPerMinute, FailureThrottle::defaultWindow,
                 static_cast<std::size_t>(settings.ThrottleAddresses)),
        addresses(static_cast<std::size_t>(settings.MaxConnectionsPerAddress)),
        tokens(static_cast<std::size_t>(settings.MaxConnectionsPerToken)),
        maxConnectionsPerToken(settings.MaxConnectionsPerToken) {}

  FailureThrottle throttle;
  AddressConnections addresses;
  TokenConnections tokens;
  // Kept beside the table for the text of the close reason in JoinToken.
  const std::int64_t maxConnectionsPerToken;
};

std::unique_ptr<Tables> tables;  // set once, before the listener takes a connection

Tables& started() {
  // An early call fails with a named error instead of dereferencing a null pointer.
  if (!tables) throw std::logic_error("page admission used before StartAdmission");
  return *tables;
}

FailureThrottle& throttle() { return started().throttle; }

AddressConnections& addressConnections() { return started().addresses; }

TokenConnections& tokenConnections() { return started().tokens; }

void refuse(http::Context& ctx, Refusal why, std::chrono::seconds retryAfter) {
  refusals[static_cast<std::size_t>(why)].Add();
  // Zero means no waiting time is known, as for the address cap, where room appears whenever
  // another connection ends; the header is then left out.
  if (retryAfter.count() > 0) ctx.Set("Retry-After", std::to_string(retryAfter.count()));
  ctx.SendStatus(429);
}

}  // namespace

void StartAdmission(const serverConfig::WebServer& settings) {
  // Replacing the tables would destroy those that address slots already refer to.
  if (tables) throw std::logic_error("page admission started twice");
  tables = std::make_unique<Tables>(settings);
}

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
  // An empty slot means the address is at its cap. Otherwise the slot is a local until it is
  // handed to the context, so every refusal below drops it on return.
  if (!slot) {
    refuse(ctx, Refusal::AddressCap, std::chrono::seconds(0));
    co_return;
  }
  // Reserved before the look-up suspends this coroutine and settled after it: Fail for an unknown
  // cookie, Release for a known one.
  auto answer = throttle().Reserve(client, FailureThrottle::Clock::now());
  if (answer.verdict != FailureThrottle::Verdict::Granted) {
    refuse(ctx, Refusal::Throttled, answer.retryAfter);
    co_return;
  }
  auto [db, err] = co_await mongo::FindPlayerBySessionToken(token);
  // A record with neither session token is treated as unknown even when the store reported no
  // error.
  if (err || (db.VoiceSessionToken.empty() && db.MobileSessionToken.empty())) {
    logger::Mongo.Warning("err", err);
    // Only a cookie the store did not know counts: a store that failed or timed out could not tell.
    if (!err || err.GetKind() == errors::Kind::NoDocument) {
      // Fail gives a duration only when this failure brings on the throttling, so the warning is
      // not repeated for each bad cookie.
      if (auto refusedFor = answer.reservation.Fail(FailureThrottle::Clock::now()))
        logger::Web.Warning("unknown session cookies from", client, "reached", throttle().MaxFailures(),
                            "a minute: throttled for", refusedFor->count(), "s");
    }
    ctx.SendStatus(401);
    co_return;
  }
  // Comes before the upgrade check: a known cookie on a plain request gets 426 but is not held
  // against the address.
  answer.reservation.Release();
  if (!ctx.IsWebSocketUpgrade()) {
    ctx.SendStatus(426);
    co_return;
  }
  // From here the slot belongs to the connection, not to this coroutine, so the address stays
  // charged while the page is connected.
  ctx.KeepWhileConnected(std::move(slot));
  // The choice of where to serve the connection has to be made before Next hands the request on. A
  // null answer leaves it where it is.
  if (auto* home = BesideOtherPage(token, db)) ctx.ServeOn(*home);
  co_await ctx.Next();
}

void JoinToken(const std::string& tokenDigest, const ws::ConnPtr& conn) {
  // Join returns the connections that must make room, and they are closed here. The TokenCap kind
  // tells these closes from other policy closes in the metrics.
  for (const auto& old : tokenConnections().Join(tokenDigest, conn))
    old->CloseForPolicy(ws::LimitKind::TokenCap,
                        "more than " + std::to_string(started().maxConnectionsPerToken) +
                            " connections with one session token: the oldest closed");
}

// The pointer only identifies the connection to the table.
void LeaveToken(const ws::Connection* conn) { tokenConnections().Leave(conn); }

void WriteAdmissionMetrics(std::string& out) {
  metrics::WriteFamily(out, "relay_ws_refused_total", "counter",
                       "Page connections answered 429 before any look-up, by reason.");
  for (std::size_t r = 0; r < refusalNames.size(); ++r)
    metrics::WriteSample(out, "relay_ws_refused_total", {{"reason", refusalNames[r]}},
                         static_cast<double>(refusals[r].Value()));
  metrics::WriteFamily(out, "relay_ws_throttled_addresses", "gauge",
                       "Client addresses whose page connections are refused for unknown cookies until their window ends.");
  // Throttled addresses are counted as of now, since a window can end without any request
  // arriving. This call and the address count below need StartAdmission to have run, or started()
  // throws.
  metrics::WriteSample(out, "relay_ws_throttled_addresses", {},
                       static_cast<double>(throttle().ThrottledAddresses(FailureThrottle::Clock::now())));
  metrics::WriteFamily(out, "relay_ws_client_addresses", "gauge", "Client addresses with a page connection open.");
  metrics::WriteSample(out, "relay_ws_client_addresses", {}, static_cast<double>(addressConnections().Addresses()));
}

}  // namespace servers::web
