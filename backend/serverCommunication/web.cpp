#include "serverCommunication/web.h"

#include <algorithm>
#include <mutex>

#include "modules/cache/cache.h"
#include "modules/logger/logger.h"
#include "modules/orvProtocol/orvProtocol.h"
#include "serverCommunication/minecraft.h"
#include "serverCommunication/protocolValues.h"
#include "serverCommunication/serverCommunication.h"

namespace serverCommunication {

std::shared_ptr<structs::WebClient> getWebClientByUuidLocked(const std::string& Uuid) {
  logger::Web.Debug("len clients", cache::WebClients.size());
  auto [it, made] = cache::WebClients.try_emplace(Uuid);
  if (!made) {
    logger::Web.Debug("return client", it->second->Uuid);
    return it->second;
  }
  it->second = std::make_shared<structs::WebClient>(Uuid);
  logger::Web.Debug("new client");
  return it->second;
}

std::shared_ptr<structs::WebClient> GetWebClientByUuid(const std::string& Uuid) {
  std::lock_guard lock(cache::Lock);
  return getWebClientByUuidLocked(Uuid);
}

std::shared_ptr<structs::WebClient> getWebClientByConn(const ws::ConnPtr& conn) {
  std::lock_guard lock(cache::Lock);
  auto it = cache::WebClientsByConn.find(conn.get());
  return it == cache::WebClientsByConn.end() ? nullptr : it->second;
}

bool IsVoiceAndMobileSocketConnected(const std::string& uuid) {
  std::lock_guard lock(cache::Lock);
  auto client = getWebClientByUuidLocked(uuid);
  return client->MobileConn || client->VoiceConn;
}

bool isCmdIDInList(const std::vector<std::int64_t>& arr, std::int64_t cmdID) {
  return std::find(arr.begin(), arr.end(), cmdID) != arr.end();
}

namespace {

/// One routed frame: who sent it and what it carried.
struct PageFrame {
  bool isVoice;
  ws::ConnPtr conn;
  std::string uuid;
  std::int64_t status, cmdID, dest, cmdNumber;
  std::string args;
};

/// Sends through the sender's record when the router holds one, else straight to the connection.
boost::asio::awaitable<void> sendFrame(const std::shared_ptr<structs::WebClient>& client, const ws::ConnPtr& to,
                                       std::string frame, const logger::Logger& log) {
  // Kept as if/else: GCC 12 miscompiles co_await inside the arms of ?:.
  errors::Error err;
  if (client)
    err = co_await client->SendBinaryMessage(to, std::move(frame));
  else
    err = co_await to->WriteBinary(std::move(frame));
  if (err) log.Warning("write:", err);
}

std::vector<std::int64_t> copyList(std::vector<std::int64_t>& list, std::mutex& mu) {
  std::lock_guard lock(mu);
  return list;
}

/// The check-and-add of a request's command ID, one step under the list's mutex.
/// Returns false for a duplicate.
bool addPendingCmdID(structs::WebClient& client, bool isVoice, std::int64_t cmdID) {
  auto& list = isVoice ? client.VoiceCmdIDs : client.MobileCmdIDs;
  std::lock_guard lock(isVoice ? client.voiceCmdMu : client.mobileCmdMu);
  if (isCmdIDInList(list, cmdID)) return false;
  logger::Web.Debug(isVoice ? "voiceCmdIDs" : "MobileCmdIDs", list);
  list.push_back(cmdID);
  logger::Web.Debug(isVoice ? "after voiceCmdIDs" : "after MobileCmdIDs", list);
  return true;
}

boost::asio::awaitable<void> routeToGameServer(const std::shared_ptr<structs::WebClient>& client, const PageFrame& f) {
  auto server = getConnForDest(f.dest, f.uuid);
  if (!server) co_return;  // the lookup has logged "mc client nil"
  co_await sendFrame(client, server,
                     orvProtocol::SendMessageToJava(f.status, f.cmdID, f.dest, f.uuid, f.cmdNumber, f.args),
                     logger::Web);
}

boost::asio::awaitable<void> routeFromMobile(const std::shared_ptr<structs::WebClient>& client, const PageFrame& f) {
  if (f.dest == destVoice) {
    if (auto voice = getConnForDest(destVoice, f.uuid)) {
      co_await sendFrame(client, voice, orvProtocol::SendMessageToClient(statusNotice, f.cmdID, f.cmdNumber, f.args),
                         logger::WebMobile);
    } else {
      co_await sendFrame(client, f.conn, orvProtocol::SendMessageToClient(statusNotice, cmdIDVoiceAway, f.cmdNumber, ""),
                         logger::WebMobile);
    }
  } else if (f.dest == destBackend) {
    const std::string answer = mobileCommandHandler(f.cmdNumber);
    if (f.status != statusRequest) co_return;
    co_await sendFrame(client, f.conn, orvProtocol::SendMessageToClient(statusReply, f.cmdID, f.cmdNumber, answer),
                       logger::WebVoice);
  } else {
    co_await sendFrame(client, f.conn, orvProtocol::SendMessageToClient(statusUnreachable, f.cmdID, f.cmdNumber, ""),
                       logger::WebMobile);
  }
}

boost::asio::awaitable<void> routeFromVoice(const std::shared_ptr<structs::WebClient>& client, const PageFrame& f) {
  if (f.dest == destMobile) {
    if (auto mobile = getConnForDest(destMobile, f.uuid)) {
      co_await sendFrame(client, mobile, orvProtocol::SendMessageToClient(statusReply, f.cmdID, f.cmdNumber, f.args),
                         logger::WebVoice);
    } else {
      co_await sendFrame(client, f.conn,
                         orvProtocol::SendMessageToClient(statusNotice, cmdIDMobileAway, f.cmdNumber, ""),
                         logger::WebVoice);
    }
  } else if (f.dest == destBackend) {
    const std::string answer = co_await voiceCommandHandler(f.cmdNumber, f.uuid);
    if (f.status != statusRequest) co_return;
    logger::Web.Debug("status get reply");
    co_await sendFrame(client, f.conn, orvProtocol::SendMessageToClient(statusReply, f.cmdID, f.cmdNumber, answer),
                       logger::WebVoice);
  }
  // Other destinations from the voice page are not handled.
}

}  // namespace

boost::asio::awaitable<void> HandleWebMessage(bool isVoice, ws::ConnPtr conn, std::string uuid, std::int64_t status,
                                              std::int64_t cmdID, std::int64_t dest, std::int64_t cmdNumber,
                                              std::string args) {
  const PageFrame f{isVoice, std::move(conn), std::move(uuid), status, cmdID, dest, cmdNumber, std::move(args)};

  std::shared_ptr<structs::WebClient> client;
  if (status == statusRequest) {
    client = getWebClientByConn(f.conn);
    if (!client) {
      if (auto err = co_await f.conn->WriteBinary(
              orvProtocol::SendMessageToClient(statusUnreachable, cmdID, cmdNumber, "")))
        logger::Web.Warning("write:", err);
      co_return;
    }
    if (logger::CurrentLevel() <= logger::Level::Info)
      logger::Web.Info("cmdID", isVoice, copyList(client->VoiceCmdIDs, client->voiceCmdMu),
                       copyList(client->MobileCmdIDs, client->mobileCmdMu));
    if (!addPendingCmdID(*client, isVoice, cmdID)) {
      // The pending ID belongs to the first request, which goes on untouched.
      co_await sendFrame(client, f.conn, orvProtocol::SendMessageToClient(statusBusy, cmdID, cmdNumber, ""),
                         logger::WebVoice);
      co_return;
    }
  }

  if (dest == destProxy || dest == destLobby)
    co_await routeToGameServer(client, f);
  else if (isVoice)
    co_await routeFromVoice(client, f);
  else
    co_await routeFromMobile(client, f);

  if (client) {
    if (isVoice)
      client->RemoveVoiceCmdID(cmdID);
    else
      client->RemoveMobileCmdID(cmdID);
  }
}

}  // namespace serverCommunication
