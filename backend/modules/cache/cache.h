#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "modules/structs/MinecraftClient.h"
#include "modules/structs/WebClient.h"

namespace cache {

/// Which page a connection is to its player's record.
enum class Page { Voice, Mobile };

/// The two registries of the process, WebClients (player uuid to record) and MinecraftClients
/// (registered name to game server), behind the one registry lock. Every operation holds the
/// lock for its own run only, never across a write or a wait, and no operation calls another:
/// what must happen under one holding is one member. The lines a lookup logs are written
/// under that holding too.
class Registry {
 public:
  // ---- WebClients

  /// The record for uuid, made (and registered) when there is none. Logs "len clients", then
  /// "return client" or "new client" (debug).
  std::shared_ptr<structs::WebClient> GetOrMake(const std::string& uuid);

  /// The record whose voice or mobile connection is conn, and which page it is; none when no
  /// record holds it. Logs nothing and makes nothing.
  struct Holder {
    std::shared_ptr<structs::WebClient> client;
    Page page;
  };
  std::optional<Holder> FindByConn(const ws::Connection* conn);

  /// What FindByConn finds, with the record's other page connection (none when that page is
  /// not connected) read under the same holding: a page's frame to its other page then costs
  /// the registry one look-up. Logs nothing and makes nothing.
  struct Sender {
    Holder holder;
    ws::ConnPtr otherPage;
  };
  std::optional<Sender> FindSender(const ws::Connection* conn);

  /// A page connection of the player's record, looked up and read under one holding; none when
  /// that page is not connected. Makes (and registers) the record when there is none, as
  /// GetOrMake does, with its lines; FindByConn and FindServer never make one.
  ws::ConnPtr PageConnMakingRecord(const std::string& uuid, Page page);

  /// A page connection of the player's record; none when there is no record or that page is
  /// not connected. Makes nothing and logs nothing: a frame that came from another node finds
  /// its page here, and the sender's node has made and logged the lookup already.
  ws::ConnPtr FindPageConn(const std::string& uuid, Page page);

  /// Lets a page go that another node took (a newer connection with the same cookie there):
  /// the connection stays open, unattached, as a replaced one does here, and its close later
  /// sends no notice; a record left without a connection goes. Logs nothing on the relay's
  /// lines. Returns whether a connection was attached.
  bool YieldPage(const std::string& uuid, Page page);

  /// Whether the player's record has a voice or a mobile connection. Makes (and registers) the
  /// record when there is none, as GetOrMake does, with its lines.
  bool AnyPageConnectedMakingRecord(const std::string& uuid);

  /// Attaches conn as the given page of the player's record (made when none), replacing the
  /// connection that page held (which stays open, unattached), or leaves it unattached when
  /// page is none. Logs the lookup's lines, then "voice", "mobile" or "invalid" (info) and
  /// "finish client" with the record (debug), all under one holding.
  void Attach(const std::string& uuid, const ws::ConnPtr& conn, std::optional<Page> page);

  /// The disconnection notice a sweep asks for: the player and the page that left.
  struct Notice {
    std::string uuid;
    Page page;
  };
  /// The sweep: detaches conn from the record that holds it ("client unregister", "delete
  /// voiceConn" or "delete mobileConn", "client after updating", with its pending list
  /// emptied), then removes every record left without a connection ("delete client" each).
  /// Records without a connection are kept apart, so no record that the sweep leaves as it
  /// is gets visited. Returns the notice to send, when conn was attached.
  std::optional<Notice> Detach(const ws::ConnPtr& conn);

  /// Each record with its two connections as they are at this moment.
  struct Targets {
    std::shared_ptr<structs::WebClient> client;
    ws::ConnPtr voice, mobile;
  };
  std::vector<Targets> Snapshot();

  // ---- MinecraftClients

  /// Registers the game server under its name, replacing any entry of that name.
  void RegisterServer(std::shared_ptr<structs::MinecraftClient> server);
  /// Removes every entry whose connection is conn; returns their names.
  std::vector<std::string> UnregisterServer(const ws::ConnPtr& conn);
  /// Removes the entry of that name, whatever its connection: another node registered the name
  /// since. The connection stays open and its frames are still routed. Returns whether there was one.
  bool YieldServer(const std::string& name);
  /// The game server registered under name (byte for byte), or none.
  std::shared_ptr<structs::MinecraftClient> FindServer(const std::string& name);

  // ---- anything else

  /// The maps as a holder of the lock sees them.
  struct Locked {
    const std::unordered_map<std::string, std::shared_ptr<structs::WebClient>>& webClients;
    const std::unordered_map<std::string, std::shared_ptr<structs::MinecraftClient>>& minecraftClients;
    const std::unordered_map<const ws::Connection*, Holder>& pagesByConn;
  };
  /// Runs f(Locked) under the registry lock, for a reading that no member covers. f must not
  /// write to a connection, wait, or call back into the registry.
  template <class F>
  decltype(auto) WithLock(F&& f) {
    std::shared_lock lock(mu_);
    return std::forward<F>(f)(Locked{webClients_, minecraftClients_, byConn_});
  }

  /// Forgets everything (for tests).
  void Clear();

 private:
  std::shared_ptr<structs::WebClient> getOrMakeLocked(const std::string& uuid);
  /// The record for uuid under a shared holding, logging what getOrMakeLocked logs when it
  /// finds one; none when there is none (the caller then makes it under the exclusive lock).
  std::shared_ptr<structs::WebClient> findSharedLocked(const std::string& uuid);
  /// read(record) for uuid's record: under a shared holding when the record exists, else under
  /// the lock alone, making it first. Logs what getOrMakeLocked logs.
  template <class Read>
  auto readMakingRecord(const std::string& uuid, Read read) {
    {
      std::shared_lock lock(mu_);
      if (auto client = findSharedLocked(uuid)) return read(client);
    }
    std::lock_guard lock(mu_);
    return read(getOrMakeLocked(uuid));
  }
  void detachLocked(structs::WebClient& client, Page page);

  // The registry lock. Reading (a frame's lookups) holds it shared, so that the I/O threads do
  // not queue behind each other for every frame; a change holds it alone.
  std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<structs::WebClient>> webClients_;
  std::unordered_map<const ws::Connection*, Holder> byConn_;  // every attached page connection
  std::unordered_map<std::string, std::shared_ptr<structs::WebClient>> withoutConn_;  // records with no connection
  std::unordered_map<std::string, std::shared_ptr<structs::MinecraftClient>> minecraftClients_;
};

/// The process's registries; they exist before either server starts and live as long as the process.
Registry& Registries();

}  // namespace cache
