#pragma once

// A player with the pages a case asks for, and both game servers registered: what the web and
// the game routing tests route between.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FakeConnection.h"
#include "modules/cache/cache.h"
#include "modules/orvProtocol/orvProtocol.h"
#include "serverCommunication/web.h"

namespace routingTest {


inline const std::string uuid = "0123456789abcdef0123456789abcdef";

/// The pending command IDs of one page of a record.
inline std::vector<std::int64_t> pending(structs::WebClient& client, bool isVoice) {
  return client.WithCmdIDs(isVoice, [](const std::vector<std::int64_t>& list) { return list; });
}

inline void setPending(structs::WebClient& client, bool isVoice, std::vector<std::int64_t> ids) {
  client.WithCmdIDs(isVoice, [&](std::vector<std::int64_t>& list) { list = std::move(ids); });
}

inline void registerServer(const std::string& name, const std::shared_ptr<FakeConnection>& conn) {
  cache::Registries().RegisterServer(std::make_shared<structs::MinecraftClient>(structs::MinecraftClient{name, conn}));
}

/// A player with the pages a case asks for, and both game servers registered.
struct World {
  std::shared_ptr<FakeConnection> voice, mobile;
  std::shared_ptr<FakeConnection> proxy = std::make_shared<FakeConnection>();
  std::shared_ptr<FakeConnection> lobby = std::make_shared<FakeConnection>();
  std::shared_ptr<FakeConnection> game = std::make_shared<FakeConnection>();  // a game server that sends
  std::shared_ptr<structs::WebClient> client;

  World(bool withVoice, bool withMobile) {
    cache::Registries().Clear();
    client = serverCommunication::GetWebClientByUuid(uuid);
    if (withVoice) attach(voice, cache::Page::Voice);
    if (withMobile) attach(mobile, cache::Page::Mobile);
    registerServer("proxy-1", proxy);
    registerServer("lobby-1", lobby);
  }

  void attach(std::shared_ptr<FakeConnection>& conn, cache::Page page) {
    conn = std::make_shared<FakeConnection>();
    cache::Registries().Attach(uuid, conn, page);
  }
};

inline std::string web(int status, int cmdID, int cmdNumber, std::string_view args) {
  return orvProtocol::SendMessageToClient(status, cmdID, cmdNumber, args);
}
inline std::string game(int status, int cmdID, int dest, int cmdNumber, std::string_view args) {
  return orvProtocol::SendMessageToJava(status, cmdID, dest, uuid, cmdNumber, args);
}

}  // namespace routingTest
