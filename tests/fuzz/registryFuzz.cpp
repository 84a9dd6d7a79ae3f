// The page registry (cache::Registry) under the sequences the web hub gives it: each connection
// registers once, sends frames, and unregisters once; frames look other players up. The hub itself
// routes frames into the store and the game servers' connections, so the target drives the
// registry with the hub's calls for each item: Attach for a register, FindSender (and GetOrMake
// of the frame's target) for a frame, Detach for an unregister.
//
// Input: two bytes a step. The first: bits 0-1 the item (0 register, 1 frame, 2 unregister,
// 3 a look-up only), bits 2-4 the connection (of 6, modulo), bits 5-6 the page (0 voice,
// 1 mobile, 2 a token of neither page, 3 a player the store did not find). The second: the
// player (of 4, modulo). A connection that has unregistered is replaced by a new one, which
// may get the old one's address.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "fuzzSupport.h"
#include "modules/cache/cache.h"
#include "modules/logger/logger.h"

namespace {

using cache::Page;

/// A connection that is never read or written: the registry only keeps and compares it.
class InertConnection : public ws::Connection {
 public:
  boost::asio::awaitable<ws::ReadResult> Read() override { std::abort(); }
  errors::Error WriteBinary(std::string_view, ws::Share) override { return {}; }
  void CloseForPolicy(ws::LimitKind, std::string) override {}
  void Close() override {}
  std::string Cookie(std::string_view) const override { return ""; }
  std::string Query(std::string_view) const override { return ""; }
  std::string Describe() const override { return "inert"; }
};

constexpr int connections = 6;
constexpr int players = 4;

enum class State { Fresh, Registered, Gone };

/// What the registry must hold, kept the simple way.
struct Model {
  struct Slot {
    ws::ConnPtr conn = std::make_shared<InertConnection>();
    State state = State::Fresh;
    std::optional<std::pair<std::string, Page>> attached;
  };
  std::array<Slot, connections> slots;
  std::set<std::string> withoutConn;  // records made since the last detach that have no connection

  std::set<std::string> recordsWithConn() const {
    std::set<std::string> out;
    for (const auto& s : slots)
      if (s.attached) out.insert(s.attached->first);
    return out;
  }
  Slot* holderOf(const std::string& uuid, Page page) {
    for (auto& s : slots)
      if (s.attached && s.attached->first == uuid && s.attached->second == page) return &s;
    return nullptr;
  }
};

std::string playerName(unsigned byte) { return "player-" + std::to_string(byte % players); }

void registerPage(cache::Registry& registry, Model& model, Model::Slot& slot, unsigned pageBits,
                  const std::string& uuid) {
  if (slot.state == State::Gone) slot = Model::Slot{};  // a new connection in the old one's place
  if (slot.state == State::Registered) return;          // a reader registers once
  slot.state = State::Registered;
  if (pageBits == 3) return;  // the store found no player: nothing is attached, nothing is made
  const std::optional<Page> page = pageBits == 0 ? std::optional(Page::Voice)
                                   : pageBits == 1 ? std::optional(Page::Mobile)
                                                   : std::nullopt;
  registry.Attach(uuid, slot.conn, page);
  if (!page) {
    if (!model.recordsWithConn().count(uuid)) model.withoutConn.insert(uuid);
    return;
  }
  if (auto* old = model.holderOf(uuid, *page)) old->attached.reset();  // replaced, still open
  slot.attached = std::pair{uuid, *page};
  model.withoutConn.erase(uuid);
}

void lookUp(cache::Registry& registry, Model& model, const std::string& uuid) {
  (void)registry.GetOrMake(uuid);
  if (!model.recordsWithConn().count(uuid)) model.withoutConn.insert(uuid);
}

void frame(cache::Registry& registry, Model& model, Model::Slot& slot, const std::string& target) {
  auto sender = registry.FindSender(slot.conn.get());
  FUZZ_CHECK(sender.has_value() == slot.attached.has_value());
  if (!sender) return;  // dropped, as the hub drops a frame of an unattached connection
  const auto& [uuid, page] = *slot.attached;
  FUZZ_CHECK(sender->holder.client->Uuid == uuid);
  FUZZ_CHECK(sender->holder.page == page);
  // The record's other page: the connection attached as it now, or none.
  Model::Slot* other = model.holderOf(uuid, page == Page::Voice ? Page::Mobile : Page::Voice);
  FUZZ_CHECK(sender->otherPage == (other ? other->conn : nullptr));
  lookUp(registry, model, target);  // the frame's command names another player
}

void unregisterPage(cache::Registry& registry, Model& model, Model::Slot& slot) {
  auto notice = registry.Detach(slot.conn);
  FUZZ_CHECK(notice.has_value() == slot.attached.has_value());
  if (notice) {
    FUZZ_CHECK(notice->uuid == slot.attached->first);
    FUZZ_CHECK(std::string(notice->page) == (slot.attached->second == Page::Mobile ? "1" : "2"));
  }
  slot.attached.reset();
  slot.state = State::Gone;
  model.withoutConn.clear();
}

// Every attached connection is in exactly one record's field and in the index with that record
// and page; the index holds nothing else; no record is held twice; a record without a
// connection is one made since the last detach.
void checkInvariants(cache::Registry& registry, Model& model) {
  std::set<std::string> records;
  std::size_t indexed = 0;
  registry.WithLock([&](const cache::Registry::Locked& maps) {
    std::set<const structs::WebClient*> objects;
    for (const auto& [uuid, client] : maps.webClients) {
      FUZZ_CHECK(client && client->Uuid == uuid);
      FUZZ_CHECK(objects.insert(client.get()).second);
      records.insert(uuid);
    }
    for (const auto& [conn, holder] : maps.pagesByConn) {
      auto it = maps.webClients.find(holder.client->Uuid);
      FUZZ_CHECK(it != maps.webClients.end() && it->second == holder.client);
    }
    indexed = maps.pagesByConn.size();
  });

  std::size_t fields = 0;
  std::set<std::string> snapshotted;
  for (const auto& t : registry.Snapshot()) {
    FUZZ_CHECK(snapshotted.insert(t.client->Uuid).second);
    FUZZ_CHECK(t.voice || t.mobile);
    for (const auto& [conn, page] : {std::pair{t.voice.get(), Page::Voice}, std::pair{t.mobile.get(), Page::Mobile}}) {
      if (!conn) continue;
      ++fields;
      auto holder = registry.FindByConn(conn);
      FUZZ_CHECK(holder && holder->client == t.client && holder->page == page);
    }
  }
  FUZZ_CHECK(fields == indexed);  // with the checks above: each indexed connection in one field

  std::size_t attached = 0;
  for (const auto& s : model.slots) {
    auto holder = registry.FindByConn(s.conn.get());
    FUZZ_CHECK(holder.has_value() == s.attached.has_value());
    if (!holder) continue;
    ++attached;
    FUZZ_CHECK(holder->client->Uuid == s.attached->first && holder->page == s.attached->second);
  }
  FUZZ_CHECK(attached == indexed);
  FUZZ_CHECK(snapshotted == model.recordsWithConn());
  std::set<std::string> want = model.recordsWithConn();
  want.insert(model.withoutConn.begin(), model.withoutConn.end());
  FUZZ_CHECK(records == want);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logger::SetLevel(logger::Level::Error);  // the registry's lines would be most of the run's time
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  cache::Registry registry;
  Model model;
  for (std::size_t at = 0; at + 1 < size; at += 2) {
    const unsigned op = data[at];
    const std::string uuid = playerName(data[at + 1]);
    Model::Slot& slot = model.slots[((op >> 2) & 7) % connections];
    switch (op & 3) {
      case 0: registerPage(registry, model, slot, (op >> 5) & 3, uuid); break;
      case 1: frame(registry, model, slot, uuid); break;
      case 2: unregisterPage(registry, model, slot); break;
      default: lookUp(registry, model, uuid); break;
    }
    checkInvariants(registry, model);
  }
  return 0;
}
