// The frame path, beside the hubs and the routers: the registries. A hub or a router finds a
// record or a connection here, under the registry lock for one step, and sends after the lock is
// released (WebClient.cpp, wsConnection.cpp).

#include "modules/cache/cache.h"

#include "modules/logger/logger.h"

namespace cache {

namespace {

/// The record's rendering, only when a line at that level will be written (it takes the list mutexes).
template <class Render>
std::string renderIf(logger::Level level, Render&& render) {
  return logger::Enabled(level) ? render() : std::string();
}

}  // namespace

// Records and the maps that hold them are touched only under mu_; WebClient's connection
// fields are private to it and this class.

std::shared_ptr<structs::WebClient> Registry::getOrMakeLocked(const std::string& uuid) {
  logger::Web.Debug("len clients", webClients_.size());
  auto [it, made] = webClients_.try_emplace(uuid);
  if (!made) {
    logger::Web.Debug("return client", it->second->Uuid);
    return it->second;
  }
  it->second = std::make_shared<structs::WebClient>(uuid);
  withoutConn_.emplace(uuid, it->second);
  logger::Web.Debug("new client");
  return it->second;
}

std::shared_ptr<structs::WebClient> Registry::findSharedLocked(const std::string& uuid) {
  auto it = webClients_.find(uuid);
  if (it == webClients_.end()) return nullptr;
  logger::Web.Debug("len clients", webClients_.size());
  logger::Web.Debug("return client", it->second->Uuid);
  return it->second;
}

std::shared_ptr<structs::WebClient> Registry::GetOrMake(const std::string& uuid) {
  return readMakingRecord(uuid, [](const std::shared_ptr<structs::WebClient>& client) { return client; });
}

std::optional<Registry::Holder> Registry::FindByConn(const ws::Connection* conn) {
  std::shared_lock lock(mu_);
  auto it = byConn_.find(conn);
  if (it == byConn_.end()) return std::nullopt;
  return it->second;
}

std::optional<Registry::Sender> Registry::FindSender(const ws::Connection* conn) {
  std::shared_lock lock(mu_);
  auto it = byConn_.find(conn);
  if (it == byConn_.end()) return std::nullopt;
  const Holder& holder = it->second;
  return Sender{holder, holder.page == Page::Voice ? holder.client->MobileConn : holder.client->VoiceConn};
}

ws::ConnPtr Registry::PageConnMakingRecord(const std::string& uuid, Page page) {
  return readMakingRecord(uuid, [page](const std::shared_ptr<structs::WebClient>& client) {
    return page == Page::Voice ? client->VoiceConn : client->MobileConn;
  });
}

ws::ConnPtr Registry::FindPageConn(const std::string& uuid, Page page) {
  std::shared_lock lock(mu_);
  auto it = webClients_.find(uuid);
  if (it == webClients_.end()) return nullptr;
  return page == Page::Voice ? it->second->VoiceConn : it->second->MobileConn;
}

bool Registry::YieldPage(const std::string& uuid, Page page) {
  std::lock_guard lock(mu_);
  auto it = webClients_.find(uuid);
  if (it == webClients_.end()) return false;
  auto client = it->second;
  const bool voice = page == Page::Voice;
  ws::ConnPtr& slot = voice ? client->VoiceConn : client->MobileConn;
  if (!slot) return false;
  byConn_.erase(slot.get());
  slot = nullptr;
  client->ClearCmdIDs(voice);
  if (!client->VoiceConn && !client->MobileConn) webClients_.erase(it);
  return true;
}

bool Registry::AnyPageConnectedMakingRecord(const std::string& uuid) {
  return readMakingRecord(uuid, [](const std::shared_ptr<structs::WebClient>& client) {
    return client->MobileConn || client->VoiceConn;
  });
}

void Registry::Attach(const std::string& uuid, const ws::ConnPtr& conn, std::optional<Page> page) {
  std::lock_guard lock(mu_);
  auto client = getOrMakeLocked(uuid);
  if (page) {
    ws::ConnPtr& slot = *page == Page::Voice ? client->VoiceConn : client->MobileConn;
    if (slot) byConn_.erase(slot.get());  // the old connection stays open, unattached
    slot = conn;
    byConn_[conn.get()] = Holder{client, *page};
    withoutConn_.erase(uuid);
    logger::Web.Info(*page == Page::Voice ? "voice" : "mobile");
  } else {
    logger::Web.Info("invalid");
  }
  logger::Web.Debug("finish client", renderIf(logger::Level::Debug, [&] { return client->Render(); }));
}

void Registry::detachLocked(structs::WebClient& client, Page page) {
  const bool voice = page == Page::Voice;
  ws::ConnPtr& slot = voice ? client.VoiceConn : client.MobileConn;
  byConn_.erase(slot.get());
  slot = nullptr;
  client.ClearCmdIDs(voice);
  logger::Web.Info(voice ? "delete voiceConn" : "delete mobileConn",
                   renderIf(logger::Level::Info, [&] { return client.Render(); }));
}

std::optional<Registry::Notice> Registry::Detach(const ws::ConnPtr& conn) {
  std::optional<Notice> notice;
  std::lock_guard lock(mu_);
  if (auto it = byConn_.find(conn.get()); it != byConn_.end()) {
    auto client = it->second.client;
    const Page page = it->second.page;
    logger::Web.Info("client unregister", renderIf(logger::Level::Info, [&] { return client->Render(); }));
    detachLocked(*client, page);
    notice = Notice{client->Uuid, page};
    logger::Web.Info("client after updating", renderIf(logger::Level::Info, [&] { return client->Render(); }));
    if (!client->VoiceConn && !client->MobileConn) withoutConn_.emplace(client->Uuid, client);
  }
  for (auto& entry : withoutConn_) {
    // Named, not a structured binding: clang-14 (the fuzz build) cannot capture one in a lambda.
    auto& client = entry.second;
    logger::Web.Info("delete client", renderIf(logger::Level::Info, [&] { return client->Render(); }));
    webClients_.erase(entry.first);
  }
  withoutConn_.clear();
  return notice;
}

std::vector<Registry::Targets> Registry::Snapshot() {
  std::shared_lock lock(mu_);
  std::vector<Targets> out;
  out.reserve(webClients_.size() - withoutConn_.size());
  for (auto& [uuid, client] : webClients_) {
    if (client->VoiceConn || client->MobileConn) out.push_back(Targets{client, client->VoiceConn, client->MobileConn});
  }
  return out;
}

void Registry::RegisterServer(std::shared_ptr<structs::MinecraftClient> server) {
  std::lock_guard lock(mu_);
  std::string name = server->Name;
  minecraftClients_.insert_or_assign(std::move(name), std::move(server));
}

std::vector<std::string> Registry::UnregisterServer(const ws::ConnPtr& conn) {
  // Only entries that still hold this connection go: a server replaced under its name keeps its entry.
  std::vector<std::string> removed;
  std::lock_guard lock(mu_);
  std::erase_if(minecraftClients_, [&](const auto& entry) {
    if (entry.second->Connection != conn) return false;
    removed.push_back(entry.first);
    return true;
  });
  return removed;
}

bool Registry::YieldServer(const std::string& name) {
  std::lock_guard lock(mu_);
  return minecraftClients_.erase(name) > 0;
}

std::shared_ptr<structs::MinecraftClient> Registry::FindServer(const std::string& name) {
  std::shared_lock lock(mu_);
  auto it = minecraftClients_.find(name);
  return it == minecraftClients_.end() ? nullptr : it->second;
}

void Registry::Clear() {
  std::lock_guard lock(mu_);
  webClients_.clear();
  byConn_.clear();
  withoutConn_.clear();
  minecraftClients_.clear();
}

Registry& Registries() {
  // Never destroyed: tasks may still look up records while the process exits.
  static auto* registry = new Registry;
  return *registry;
}

}  // namespace cache
