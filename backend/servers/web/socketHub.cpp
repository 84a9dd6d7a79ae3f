#include "servers/web/socketHub.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "modules/cache/cache.h"
#include "modules/logger/logger.h"
#include "modules/mongo/mongo.h"
#include "modules/orvProtocol/orvProtocol.h"
#include "modules/util/util.h"
#include "platform/async/HandOver.h"
#include "serverCommunication/minecraft.h"
#include "serverCommunication/protocolValues.h"
#include "serverCommunication/web.h"

namespace servers::web {

namespace asio = boost::asio;

namespace {

constexpr auto pingInterval = std::chrono::seconds(30);

async::HandOver<HubItem>& queue() {
  static async::HandOver<HubItem> q;
  return q;
}

/// The record's rendering, only when the line will be written (it takes the list mutexes).
std::string renderIf(logger::Level level, structs::WebClient& client) {
  return level >= logger::CurrentLevel() ? client.Render() : std::string();
}

/// Points one of the record's connection fields at conn, keeping the connection index in step.
void attach(const std::shared_ptr<structs::WebClient>& client, ws::ConnPtr structs::WebClient::*field,
            const ws::ConnPtr& conn) {
  std::lock_guard lock(cache::Lock);
  ws::ConnPtr& slot = (*client).*field;
  if (slot) cache::WebClientsByConn.erase(slot.get());  // the old connection stays open, unattached
  slot = conn;
  cache::WebClientsByConn[conn.get()] = client;
}

asio::awaitable<void> registerPage(const ws::ConnPtr& conn) {
  const std::string token = conn->Cookie("token");
  auto [db, err] = co_await mongo::FindPlayerBySessionToken(token);
  if (err) logger::Mongo.Info("err", err);
  logger::Web.Debug("getClientByUuid", db.Uuid);
  if (err || db.Uuid.empty()) {
    logger::Web.Info("invalid");
    co_return;
  }

  auto client = serverCommunication::GetWebClientByUuid(db.Uuid);
  // The store holds digests of the session tokens; compare digests, in constant time.
  const std::string digest = util::DigestSecret(token);
  if (util::EqualConstantTime(digest, db.VoiceSessionToken)) {
    attach(client, &structs::WebClient::VoiceConn, conn);
    logger::Web.Info("voice");
  } else if (util::EqualConstantTime(digest, db.MobileSessionToken)) {
    attach(client, &structs::WebClient::MobileConn, conn);
    logger::Web.Info("mobile");
  } else {
    logger::Web.Info("invalid");
  }
  logger::Web.Debug("finish client", renderIf(logger::Level::Debug, *client));
}

void dispatchFrame(const structs::SocketBroadcastData& item) {
  logger::Web.Info("message received", logger::Bytes{item.Msg});
  auto frame = orvProtocol::DecodeMessage(item.Msg);
  if (!frame) {
    logger::Web.Warning("web frame shorter than 5 bytes dropped, length", item.Msg.size());
    return;
  }
  std::shared_ptr<structs::WebClient> client;
  bool isVoice = false;
  {
    std::lock_guard lock(cache::Lock);
    auto it = cache::WebClientsByConn.find(item.Conn.get());
    if (it == cache::WebClientsByConn.end()) return;  // an unattached connection
    client = it->second;
    isVoice = client->VoiceConn == item.Conn;
  }
  // Each frame is routed in a task of its own, so a slow command holds up only itself.
  asio::co_spawn(
      executors::Io(),
      serverCommunication::HandleWebMessage(isVoice, item.Conn, client->Uuid, frame->status, frame->cmdID,
                                            frame->dest, frame->cmdNumber, std::move(frame->args)),
      [](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          logger::Web.Error("router:", ex.what());
        }
      });
}

/// One page's connection field, its pending list with the list's mutex, and what its end is called.
struct PageSlot {
  ws::ConnPtr structs::WebClient::*conn;
  std::vector<std::int64_t> structs::WebClient::*cmdIDs;
  std::mutex structs::WebClient::*cmdMu;
  const char* deleteLine;
  const char* noticeText;  // the disconnection notice's args: "1" mobile, "2" voice
};
constexpr PageSlot mobileSlot{&structs::WebClient::MobileConn, &structs::WebClient::MobileCmdIDs,
                              &structs::WebClient::mobileCmdMu, "delete mobileConn", "1"};
constexpr PageSlot voiceSlot{&structs::WebClient::VoiceConn, &structs::WebClient::VoiceCmdIDs,
                             &structs::WebClient::voiceCmdMu, "delete voiceConn", "2"};

/// Clears the page's connection and its pending command IDs; the caller holds the registry lock.
void detach(structs::WebClient& client, const PageSlot& slot) {
  cache::WebClientsByConn.erase((client.*slot.conn).get());
  client.*slot.conn = nullptr;
  {
    std::lock_guard listLock(client.*slot.cmdMu);
    (client.*slot.cmdIDs).clear();
  }
  logger::Web.Info(slot.deleteLine, renderIf(logger::Level::Info, client));
}

/// Detaches conn from whichever record holds it and drops every record left without a connection.
/// Returns the disconnection notice to send, if conn was attached: (uuid, "1" mobile | "2" voice).
std::vector<std::pair<std::string, std::string>> sweep(const ws::ConnPtr& conn) {
  std::vector<std::pair<std::string, std::string>> notices;
  std::lock_guard lock(cache::Lock);
  for (auto it = cache::WebClients.begin(); it != cache::WebClients.end();) {
    structs::WebClient& client = *it->second;
    logger::Web.Info("client unregister", renderIf(logger::Level::Info, client));
    for (const PageSlot* slot : {&mobileSlot, &voiceSlot}) {
      if (client.*slot->conn != conn) continue;
      detach(client, *slot);
      notices.emplace_back(client.Uuid, slot->noticeText);
      break;
    }
    logger::Web.Info("client after updating", renderIf(logger::Level::Info, client));
    if (!client.MobileConn && !client.VoiceConn) {
      logger::Web.Info("delete client", renderIf(logger::Level::Info, client));
      it = cache::WebClients.erase(it);
    } else {
      ++it;
    }
  }
  return notices;
}

asio::awaitable<void> unregisterPage(const ws::ConnPtr& conn) {
  for (auto& [uuid, text] : sweep(conn))
    co_await serverCommunication::SendMessageToServer(serverCommunication::destProxy, uuid, text);
}

}  // namespace

// Returns the hand-over itself rather than wrapping it in a coroutine of its own.
asio::awaitable<void> PutToHub(HubItem item) { return queue().Put(std::move(item)); }

asio::awaitable<void> RunHub() {
  for (;;) {
    HubItem item = co_await queue().Take();
    // A fault in one item must not end the hub: every reader would wait on it forever.
    try {
      if (auto* reg = std::get_if<Register>(&item)) {
        co_await registerPage(reg->conn);
      } else if (auto* data = std::get_if<structs::SocketBroadcastData>(&item)) {
        dispatchFrame(*data);
      } else {
        co_await unregisterPage(std::get<Unregister>(item).conn);
      }
    } catch (const std::exception& e) {
      logger::Web.Error("hub:", e.what());
    }
  }
}

asio::awaitable<void> Test() {
  const std::string ping = orvProtocol::SendMessageToClient(serverCommunication::statusPing, 1,
                                                            serverCommunication::cmdPing, "this a test ping");
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    std::vector<std::tuple<std::shared_ptr<structs::WebClient>, ws::ConnPtr, ws::ConnPtr>> snapshot;
    {
      std::lock_guard lock(cache::Lock);
      snapshot.reserve(cache::WebClients.size());
      for (auto& [uuid, client] : cache::WebClients) snapshot.emplace_back(client, client->VoiceConn, client->MobileConn);
    }
    for (auto& [client, voice, mobile] : snapshot) {
      // A failed ping is ignored: the page's reader notices the end of its connection.
      if (voice) (void)co_await client->SendBinaryMessage(voice, ping);
      if (mobile) (void)co_await client->SendBinaryMessage(mobile, ping);
    }
    timer.expires_after(pingInterval);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace servers::web
