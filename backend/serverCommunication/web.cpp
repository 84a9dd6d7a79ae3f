// The frame path for page frames, after the web hub: the web router. It finds the frame's
// destination through the registry (cache.cpp) and sends through the sender's record
// (WebClient.cpp); a command to the backend itself is answered by webCommands.cpp.

#include "serverCommunication/web.h"

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>

#include "modules/cache/cache.h"
#include "modules/logger/logger.h"
#include "modules/orvProtocol/orvProtocol.h"
#include "platform/executors/executors.h"
#include "serverCommunication/crossing.h"
#include "serverCommunication/minecraft.h"
#include "serverCommunication/protocolValues.h"
#include "serverCommunication/serverCommunication.h"
#include "serverCommunication/waitingCommands.h"
#include "serverCommunication/webCommands.h"

namespace serverCommunication {

std::shared_ptr<structs::WebClient> GetWebClientByUuid(const std::string& Uuid) {
  return cache::Registries().GetOrMake(Uuid);
}

std::shared_ptr<structs::WebClient> getWebClientByConn(const ws::ConnPtr& conn) {
  auto holder = cache::Registries().FindByConn(conn.get());
  return holder ? holder->client : nullptr;
}

bool IsVoiceAndMobileSocketConnected(const std::string& uuid) {
  return cache::Registries().AnyPageConnectedMakingRecord(uuid);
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
  /// The sender's other page as the hub found it with the sender; unset: look it up.
  std::optional<ws::ConnPtr> otherPage;
  /// For a request: the generation of the pending list its ID joined.
  std::uint64_t cmdIDsGeneration = 0;
};

/// The connection of the sender's other page (dest: voice or mobile), connected here.
ws::ConnPtr otherPageConn(const PageFrame& f, std::int64_t dest) {
  return f.otherPage ? *f.otherPage : getConnForDest(dest, f.uuid);
}

/// Writes through the sender's record when the router holds one, else straight to the connection.
errors::Error write(const std::shared_ptr<structs::WebClient>& client, const ws::ConnPtr& to, std::string_view frame,
                    ws::Share share, const ws::ConnPtr& from = {}) {
  return client ? client->SendBinaryMessage(to, frame, share, from) : to->WriteBinary(frame, share, from);
}

/// Writes a frame back to the page that sent the frame being routed, at once.
void writeToSender(const std::shared_ptr<structs::WebClient>& client, const ws::ConnPtr& to, std::string_view frame,
                   const logger::Logger& log) {
  if (auto err = write(client, to, frame, ws::Share::Whole)) log.Warning("write:", err);
}

/// A frame back to the page that sent the frame being routed: in the order of its frames, also
/// when some of them crossed to other nodes.
void sendFrame(const std::shared_ptr<structs::WebClient>& client, const ws::ConnPtr& to, std::string_view frame,
               const logger::Logger& log) {
  if (!ClusterOn()) {
    writeToSender(client, to, frame, log);
    return;
  }
  ToSender(to, [client, to, frame = std::string(frame), &log] { writeToSender(client, to, frame, log); });
}

/// A page's frame for a page or game server that is not here: it crosses when the relay runs
/// as one node of several, and missing runs when nobody holds the destination, here or there:
/// at once with the cluster off, else in the frame's own place among what goes back to the
/// sender. Either way it writes at once (writeToSender), never through the sender's order again.
void routeAway(const PageFrame& f, const cluster::Key& dest, cluster::RouteLogger logger, std::string frame,
               BounceKind kind, std::function<void()> missing) {
  if (ClusterOn())
    CrossOrWarn(f.conn, dest, logger, std::move(frame), kind, std::move(missing));
  else
    missing();
}

/// Sends a page's frame to another peer (a game server, the player's other page): the page's own
/// frames may fill half of that peer's queue at most. A frame past that is not queued and the
/// page that sent it is closed, so that one page's flood never closes a connection other pages
/// need, and a page that sent little is never closed for what others queued.
void forwardFrame(const std::shared_ptr<structs::WebClient>& client, const PageFrame& f, const ws::ConnPtr& to,
                  std::string_view frame, const logger::Logger& log) {
  const errors::Error err = write(client, to, frame, ws::Share::Half, f.conn);
  if (!err) return;
  if (err.GetKind() == errors::Kind::OverShare) {
    f.conn->CloseForPolicy(ws::LimitKind::OverShare, "sent more than half of what " + to->Describe() +
                                                         "'s outgoing queue may hold");
    return;
  }
  log.Warning("write:", err);
}

/// The check-and-add of a request's command ID, one step under the list's mutex. Returns false
/// for a duplicate; else notes in f the generation of the list the ID joined.
bool addPendingCmdID(structs::WebClient& client, PageFrame& f) {
  return client.WithCmdIDs(f.isVoice, [&](std::vector<std::int64_t>& list) {
    if (isCmdIDInList(list, f.cmdID)) return false;
    logger::Web.Debug(f.isVoice ? "voiceCmdIDs" : "MobileCmdIDs", list);
    list.push_back(f.cmdID);
    logger::Web.Debug(f.isVoice ? "after voiceCmdIDs" : "after MobileCmdIDs", list);
    f.cmdIDsGeneration = client.CmdIDsGeneration(f.isVoice);
    return true;
  });
}

std::vector<std::int64_t> pendingNow(structs::WebClient& client, bool isVoice) {
  return client.WithCmdIDs(isVoice, [](const std::vector<std::int64_t>& list) { return list; });
}

void routeToGameServer(const std::shared_ptr<structs::WebClient>& client, const PageFrame& f) {
  const std::string& name = f.dest == destProxy ? proxyName : lobbyName;
  auto server = MinecraftClientHere(name);
  if (!server && !ClusterOn()) return;  // the lookup has logged "mc client nil"
  std::string frame = orvProtocol::SendMessageToJava(f.status, f.cmdID, f.dest, f.uuid, f.cmdNumber, f.args);
  if (server) {
    forwardFrame(client, f, server->Connection, frame, logger::Web);
    return;
  }
  CrossOrWarn(f.conn, {cluster::KeyKind::Server, name}, cluster::RouteLogger::Web, std::move(frame),
              BounceKind::ServerNil, [] { logger::Minecraft.Warning("mc client nil"); });
}

void routeFromMobile(const std::shared_ptr<structs::WebClient>& client, const PageFrame& f) {
  if (f.dest == destVoice) {
    if (auto voice = otherPageConn(f, destVoice)) {
      forwardFrame(client, f, voice, orvProtocol::SendMessageToClient(statusNotice, f.cmdID, f.cmdNumber, f.args),
                   logger::WebMobile);
    } else {
      routeAway(f, {cluster::KeyKind::Voice, f.uuid}, cluster::RouteLogger::WebMobile,
                ClusterOn() ? orvProtocol::SendMessageToClient(statusNotice, f.cmdID, f.cmdNumber, f.args) : "",
                BounceKind::PageAway, [client, conn = f.conn, cmdNumber = f.cmdNumber] {
                  writeToSender(client, conn, orvProtocol::SendMessageToClient(statusNotice, cmdIDVoiceAway, cmdNumber, ""),
                                logger::WebMobile);
                });
    }
  } else if (f.dest == destBackend) {
    const std::string answer = mobileCommandHandler(f.cmdNumber);
    if (f.status != statusRequest) return;
    sendFrame(client, f.conn, orvProtocol::SendMessageToClient(statusReply, f.cmdID, f.cmdNumber, answer),
              logger::WebVoice);
  } else {
    sendFrame(client, f.conn, orvProtocol::SendMessageToClient(statusUnreachable, f.cmdID, f.cmdNumber, ""),
              logger::WebMobile);
  }
}

void replyToVoice(const std::shared_ptr<structs::WebClient>& client, const PageFrame& f, const std::string& answer) {
  if (f.status != statusRequest) return;
  logger::Web.Debug("status get reply");
  sendFrame(client, f.conn, orvProtocol::SendMessageToClient(statusReply, f.cmdID, f.cmdNumber, answer),
            logger::WebVoice);
}

void routeFromVoice(const std::shared_ptr<structs::WebClient>& client, const PageFrame& f) {
  if (f.dest == destMobile) {
    if (auto mobile = otherPageConn(f, destMobile)) {
      forwardFrame(client, f, mobile, orvProtocol::SendMessageToClient(statusReply, f.cmdID, f.cmdNumber, f.args),
                   logger::WebVoice);
    } else {
      routeAway(f, {cluster::KeyKind::Mobile, f.uuid}, cluster::RouteLogger::WebVoice,
                ClusterOn() ? orvProtocol::SendMessageToClient(statusReply, f.cmdID, f.cmdNumber, f.args) : "",
                BounceKind::PageAway, [client, conn = f.conn, cmdNumber = f.cmdNumber] {
                  writeToSender(client, conn, orvProtocol::SendMessageToClient(statusNotice, cmdIDMobileAway, cmdNumber, ""),
                                logger::WebVoice);
                });
    }
  } else if (f.dest == destBackend) {
    replyToVoice(client, f, voiceCommandAnswer(f.cmdNumber));
  }
  // Other destinations from the voice page are not handled.
}

/// The request's command ID is no longer pending once its route is done.
void forgetCmdID(const std::shared_ptr<structs::WebClient>& client, const PageFrame& f) {
  if (!client) return;
  if (f.isVoice)
    client->RemoveVoiceCmdID(f.cmdID, f.cmdIDsGeneration);
  else
    client->RemoveMobileCmdID(f.cmdID, f.cmdIDsGeneration);
}

std::atomic<std::size_t> waiting{0};

/// A voice page's command that waits, in a task of its own: answer, reply, forget the ID. The
/// slot goes with the task's frame, however the task ends.
boost::asio::awaitable<void> answerWaitingCommand(std::shared_ptr<structs::WebClient> client, WaitingSlot slot,
                                                  PageFrame f) {
  const std::string answer = co_await voiceCommandHandler(f.cmdNumber, f.uuid);
  replyToVoice(client, f, answer);
  forgetCmdID(client, f);
}

/// The task of one waiting command, counted in `waiting` while it runs. A fault that ends it is
/// the router's line, as for any other route, rather than the task's fault line.
boost::asio::awaitable<void> runWaitingCommand(std::shared_ptr<structs::WebClient> client, WaitingSlot slot,
                                               PageFrame f) {
  try {
    co_await answerWaitingCommand(std::move(client), std::move(slot), std::move(f));
  } catch (...) {
    logger::Web.Error("router:", executors::WhatOf(std::current_exception()));
  }
  --waiting;
}

/// Step 1 for a request: the sender's record (unless the caller found it already) and the
/// check-and-add of its command ID.
/// False when the frame has been answered already (no record: 14; a duplicate: 12).
bool admitRequest(PageFrame& f, std::shared_ptr<structs::WebClient>& client) {
  if (!client) client = getWebClientByConn(f.conn);
  if (!client) {
    sendFrame(nullptr, f.conn, orvProtocol::SendMessageToClient(statusUnreachable, f.cmdID, f.cmdNumber, ""), logger::Web);
    return false;
  }
  if (logger::Enabled(logger::Level::Info))
    logger::Web.Info("cmdID", f.isVoice, pendingNow(*client, true), pendingNow(*client, false));
  if (!addPendingCmdID(*client, f)) {
    // The pending ID belongs to the first request, which goes on untouched.
    sendFrame(client, f.conn, orvProtocol::SendMessageToClient(statusBusy, f.cmdID, f.cmdNumber, ""), logger::WebVoice);
    return false;
  }
  return true;
}

/// A command that waits starts a task only with one of its page's slots; beyond them a request is
/// answered as busy and any other frame is dropped, so that a page's flood holds no more than its
/// slots' worth of tasks, timers and store writes. Within them, as any other route would.
void startWaitingCommand(PageFrame f) {
  // A frame of any status needs the record now, to count the page's commands.
  std::shared_ptr<structs::WebClient> client = getWebClientByConn(f.conn);
  WaitingSlot slot = WaitingSlot::Take(client, f.isVoice);
  if (client && !slot) {
    if (f.status == statusRequest) {
      CountWaitingCommandBusy(f.isVoice);
      sendFrame(client, f.conn, orvProtocol::SendMessageToClient(statusBusy, f.cmdID, f.cmdNumber, ""),
                logger::WebVoice);
    } else {
      CountWaitingCommandDropped(*client, f.isVoice, f.conn);
    }
    return;
  }
  if (f.status == statusRequest) {
    if (!admitRequest(f, client)) return;  // no record (14) or a duplicate ID (12); the slot goes back
  } else if (!client) {
    CountWaitingCommandOrphaned(f.isVoice);  // the page left since the hub found it
    return;
  } else {
    client = nullptr;  // a frame that is not a request never enters a pending list
  }
  // On this connection's own thread, like the rest of its traffic.
  ++waiting;
  executors::Spawn(executors::Current().get_executor(),
                   runWaitingCommand(std::move(client), std::move(slot), std::move(f)), "waiting command",
                   executors::Ending::TaskOnly);
}

}  // namespace

std::size_t WaitingCommands() { return waiting.load(); }

namespace {

void routeWebFrame(PageFrame f) {
  if (f.isVoice && f.dest == destBackend && voiceCommandWaits(f.cmdNumber)) {
    f.otherPage.reset();  // a waiting task must not keep the other page's connection
    startWaitingCommand(std::move(f));
    return;
  }

  std::shared_ptr<structs::WebClient> client;
  if (f.status == statusRequest && !admitRequest(f, client)) return;
  if (f.dest == destProxy || f.dest == destLobby)
    routeToGameServer(client, f);
  else if (f.isVoice)
    routeFromVoice(client, f);
  else
    routeFromMobile(client, f);
  forgetCmdID(client, f);
}

}  // namespace

void HandleWebMessage(bool isVoice, const ws::ConnPtr& conn, const std::string& uuid, std::int64_t status,
                      std::int64_t cmdID, std::int64_t dest, std::int64_t cmdNumber, std::string args) {
  routeWebFrame(PageFrame{isVoice, conn, uuid, status, cmdID, dest, cmdNumber, std::move(args), std::nullopt});
}

void HandleWebMessage(bool isVoice, const ws::ConnPtr& conn, const std::string& uuid, ws::ConnPtr otherPage,
                      std::int64_t status, std::int64_t cmdID, std::int64_t dest, std::int64_t cmdNumber,
                      std::string args) {
  routeWebFrame(PageFrame{isVoice, conn, uuid, status, cmdID, dest, cmdNumber, std::move(args), std::move(otherPage)});
}

}  // namespace serverCommunication
