// The frame path for pages, after the hub: the web hub's handlers. A frame is decoded
// (orvProtocol.cpp), its record found by connection (cache.cpp) and routed by
// serverCommunication/web.cpp, inline or in a task of its own when the command waits; the web
// hub's ping task lives here too.

#include "servers/web/socketHub.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <string_view>

#include "modules/cache/cache.h"
#include "modules/logger/logger.h"
#include "modules/orvProtocol/orvProtocol.h"
#include "modules/util/util.h"
#include "serverCommunication/crossing.h"
#include "serverCommunication/minecraft.h"
#include "serverCommunication/protocolValues.h"
#include "serverCommunication/web.h"
#include "servers/hub.h"
#include "servers/serverMetrics.h"
#include "servers/web/admission.h"

namespace servers::web {

namespace asio = boost::asio;

namespace {

constexpr auto pingInterval = std::chrono::seconds(30);

/// Which page a cookie whose token has this digest makes a connection: the store holds digests
/// of the session tokens, compared in constant time.
std::optional<cache::Page> pageOfDigest(const std::string& digest, const structs::WebClientDb& player) {
  if (util::EqualConstantTime(digest, player.VoiceSessionToken)) return cache::Page::Voice;
  if (util::EqualConstantTime(digest, player.MobileSessionToken)) return cache::Page::Mobile;
  return std::nullopt;
}

}  // namespace

std::optional<cache::Page> PageOf(const std::string& token, const structs::WebClientDb& player) {
  return pageOfDigest(util::DigestSecret(token), player);
}

namespace {

/// The connection's own task looked its cookie up before handing this over: the hub only attaches.
void registerPage(const Register& item) {
  const std::string digest = util::DigestSecret(item.conn->Cookie("token"));
  // Counted whatever the look-up found: each connection of a cookie holds a descriptor and fed a look-up.
  JoinToken(digest, item.conn);
  if (item.lookupErr) logger::Mongo.Info("err", item.lookupErr);
  logger::Web.Debug("getClientByUuid", item.player.Uuid);
  if (item.lookupErr || item.player.Uuid.empty()) {
    logger::Web.Info("invalid");
    return;
  }
  const auto page = pageOfDigest(digest, item.player);
  cache::Registries().Attach(item.player.Uuid, item.conn, page);
  if (page) serverCommunication::HoldPage(item.player.Uuid, *page);
}

void dispatchFrame(const structs::SocketBroadcastData& item) {
  if (item.LogLine) logger::Web.Info("message received", logger::Bytes{item.Msg});
  auto frame = orvProtocol::DecodeMessage(item.Msg);
  if (!frame) {
    logger::Web.Warning("web frame shorter than 5 bytes dropped, length", item.Msg.size());
    PageFrames().tooShort.Add();
    return;
  }
  if (!serverCommunication::ClusterRoutes()) return;  // this node just woke from a sleep: it closes everything
  auto sender = cache::Registries().FindSender(item.Conn.get());
  if (!sender) {
    PageFrames().unattached.Add();  // dropped without a line
    return;
  }
  const cache::Registry::Holder& holder = sender->holder;
  (holder.page == cache::Page::Voice ? PageFrames().voice : PageFrames().mobile).Add();
  serverCommunication::HandleWebMessage(holder.page == cache::Page::Voice, item.Conn, holder.client->Uuid,
                                        std::move(sender->otherPage), frame->status, frame->cmdID, frame->dest,
                                        frame->cmdNumber, std::move(frame->args));
}

void unregisterPage(const ws::ConnPtr& conn) {
  const auto started = std::chrono::steady_clock::now();
  auto notice = cache::Registries().Detach(conn);
  SweepSeconds().Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  serverCommunication::SenderGone(conn.get());
  LeaveToken(conn.get());
  if (!notice) return;
  serverCommunication::PageLeft(notice->uuid, notice->page);
}

const Hub& hub() {
  static const Hub theHub(logger::Web, HubHandlers{registerPage, dispatchFrame, unregisterPage});
  return theHub;
}

}  // namespace

void PutToHub(HubItem item) { hub().Take(item); }

asio::awaitable<void> Test() {
  const std::string ping = orvProtocol::SendMessageToClient(serverCommunication::statusPing, 1,
                                                            serverCommunication::cmdPing, "this a test ping");
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    for (auto& [client, voice, mobile] : cache::Registries().Snapshot()) {
      // A failed ping is ignored: the page's reader notices the end of its connection. A send
      // only queues the frame, so a page that does not read holds up no other page's ping.
      if (voice) (void)client->SendBinaryMessage(voice, ping);
      if (mobile) (void)client->SendBinaryMessage(mobile, ping);
    }
    timer.expires_after(pingInterval);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace servers::web
