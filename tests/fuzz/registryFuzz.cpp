// The page registry (cache::Registry) and the web hub, driven through the hubs themselves: each
// page connection registers once (servers::web::PutToHub with the Register item its reader builds
// from the cookie's look-up), sends frames, and unregisters once; a game server "proxy-1",
// registered through the game hub, receives what the web hub sends the proxy and sends frames of
// its own. The connections are the target's own: they record every write, policy close and close
// asked of them, and the cluster is off, so every route runs to its end inside PutToHub.
//
// After every step the target checks
//   - the registry: every attached connection is in exactly one record's field and in the index
//     with that record and page, and the index holds nothing else; no record is held twice; a
//     snapshot lists exactly the records with a connection; a record without a connection lives
//     only until the next unregister; a sender's look-up finds its other page as attached now;
//     "proxy-1" is registered exactly while the proxy is;
//   - delivery: exactly the writes (bytes and share) and closes that the step's route promises, on
//     exactly the connections it names, built with the codec. A page's frame to its other page
//     reaches the current holder of that page and nobody else, or comes back to the sender as the
//     missing-page notice; to a holder whose queue is past half it is refused and the sender is
//     closed for its share; a command to the backend is answered to the sender; a frame to the
//     proxy reaches the registered proxy; a frame of a connection that is not attached (replaced,
//     a token of neither page, a player the store did not find) or shorter than a header reaches
//     nobody; unregistering a page's holder sends the proxy one disconnection notice, any other
//     unregister sends nothing. A game frame asking whether a player is connected is answered from
//     the registry; one to a page reaches its holder or comes back to the proxy as unreachable;
//   - the hub's figures: each page frame counted once, as voice, mobile, unattached or too short.
//
// Input: two bytes a step. The first: bits 0-1 the item (0 register, 1 page frame, 2 unregister,
// 3 the game side), bits 2-4 the connection (of 6, modulo), bits 5-6 the variant, bit 7 a flag.
// The second: bits 0-1 the player (of 4), bits 2-4 the frame's route (a table below, so that no
// frame reaches a command that calls the store or waits), bits 5-6 its cmdID (a table), bit 7 set
// for empty args.
//   register:   variant 0 voice token, 1 mobile token, 2 a token of neither page, 3 a player the
//               store did not find; flag: the connection's queue is past half (a write that may
//               fill half of it is refused). A connection registers once; one that has
//               unregistered is replaced by a new one, which may get the old one's address.
//   page frame: variant the status (11 request, 10, 16, 1); sent only by a registered connection.
//   unregister: also for a connection that never registered (its look-up failed).
//   game side:  variant 0 the proxy asks whether the player is connected, 1 and 2 the proxy sends
//               to the player's voice and mobile page (flag: as a request), 3 the proxy leaves, or
//               comes back on a new connection.

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzzSupport.h"
#include "modules/cache/cache.h"
#include "modules/configs/serverConfig/serverConfig.h"
#include "modules/logger/logger.h"
#include "modules/orvProtocol/orvProtocol.h"
#include "modules/util/util.h"
#include "serverCommunication/web.h"
#include "servers/minecraft/socketHub.h"
#include "servers/serverMetrics.h"
#include "servers/web/admission.h"
#include "servers/web/socketHub.h"

namespace {

using cache::Page;

/// The game hub under test; its access key only redacts debug lines, which the run leaves off.
void putToGameHub(servers::HubItem item) {
  static const servers::HandToHub hub = servers::minecraft::GameHub("fuzz-access-key");
  hub(std::move(item));
}

// ---- what the connections were asked to do

enum class Did { Write, CloseForShare, CloseForOtherPolicy, Close };

struct Event {
  int conn;  ///< the connection's number in this run
  Did did;
  std::string frame;  ///< a write's bytes
  ws::Share share = ws::Share::Whole;
  bool operator==(const Event&) const = default;
};

std::vector<Event> wire;  // this step's, in order

/// A connection that records what is asked of it. Its reader is the target itself, which hands
/// the hub its items, so Read is never called.
class RecordingConnection : public ws::Connection {
 public:
  RecordingConnection(int id, std::string server) : id(id), server_(std::move(server)) {}

  boost::asio::awaitable<ws::ReadResult> Read() override { std::abort(); }
  errors::Error WriteBinary(std::string_view msg, ws::Share share, const ws::ConnPtr&) override {
    wire.push_back({id, Did::Write, std::string(msg), share});
    if (closed) return errors::Error(errors::Kind::ConnectionClosed, "closed");
    if (halfFull && share == ws::Share::Half) return errors::Error(errors::Kind::OverShare, "past its share");
    return {};
  }
  void CloseForPolicy(ws::LimitKind kind, std::string) override {
    wire.push_back({id, kind == ws::LimitKind::OverShare ? Did::CloseForShare : Did::CloseForOtherPolicy, "", {}});
  }
  void Close() override { wire.push_back({id, Did::Close, "", {}}); }
  std::string Cookie(std::string_view name) const override { return name == "token" ? token : ""; }
  std::string Query(std::string_view name) const override { return name == "s" ? server_ : ""; }
  std::string Describe() const override { return "conn-" + std::to_string(id); }

  const int id;
  std::string token;      // the cookie its page was opened with
  bool halfFull = false;  // its queue holds half its bound already
  bool closed = false;    // its reader has closed it

 private:
  std::string server_;
};

using ConnPtr = std::shared_ptr<RecordingConnection>;

// ---- the players and the frame tables

constexpr int connections = 6;
constexpr int players = 4;

/// A player's uuid fills the game frame's 32-byte field, as the store's do.
const std::string& uuidOf(int player) {
  static const auto table = [] {
    std::array<std::string, players> t;
    for (int p = 0; p < players; ++p) t[p] = "player" + std::to_string(p) + std::string(25, '0');
    return t;
  }();
  return table[player];
}
/// The player whose uuid this is, or -1.
int playerOf(const std::string& uuid) {
  for (int p = 0; p < players; ++p)
    if (uuid == uuidOf(p)) return p;
  return -1;
}
std::string voiceToken(int player) { return "voice-token-" + std::to_string(player); }
std::string mobileToken(int player) { return "mobile-token-" + std::to_string(player); }
std::string staleToken(int player) { return "stale-token-" + std::to_string(player); }

/// The store's answer for a page's token: the player with the digests of its two session tokens.
structs::WebClientDb storedPlayer(int player) {
  static const auto table = [] {
    std::array<structs::WebClientDb, players> t;
    for (int p = 0; p < players; ++p)
      t[p] = {uuidOf(p), util::DigestSecret(voiceToken(p)), util::DigestSecret(mobileToken(p))};
    return t;
  }();
  return table[player];
}

// The wire's values, written out here rather than taken from the routers.
constexpr std::int64_t destBackend = 1, destVoice = 2, destMobile = 3, destProxy = 10, destLobby = 11;
constexpr std::int64_t statusNotice = 10, statusRequest = 11, statusUnreachable = 14, statusReply = 16;
constexpr std::int64_t cmdIDNotice = 1, cmdIDVoiceAway = 5456, cmdIDMobileAway = 58299;
constexpr std::int64_t cmdWebConnected = 10, cmdPageClosed = 15;
constexpr std::int64_t cmdFromVoice = 15857;  // the mobile page's one named command to the backend

/// The routes a page's frame may take: none reaches 28450 or 36006 on the backend.
struct Route {
  std::int64_t dest, cmdNumber;
  bool tooShort = false;
};
constexpr std::array<Route, 8> routes = {{
    {destVoice, 7}, {destMobile, 7}, {destBackend, cmdFromVoice}, {destBackend, 77},
    {destProxy, 15}, {destLobby, 15}, {0, 7}, {0, 0, true},
}};
constexpr std::array<std::int64_t, 4> pageStatuses = {statusRequest, statusNotice, statusReply, 1};
constexpr std::array<std::int64_t, 4> pageCmdIDs = {0, 1, 7, 255};
constexpr std::array<std::int64_t, 4> gameCmdIDs = {0, 1, 7, 70000};
constexpr std::int64_t gameCmdNumber = 9;

/// A page's frame as it sends it: status, cmdID, dest, cmdNumber (little-endian), args.
std::string pageFrame(std::int64_t status, std::int64_t cmdID, std::int64_t dest, std::int64_t cmdNumber,
                      const std::string& args) {
  std::string f{static_cast<char>(status), static_cast<char>(cmdID), static_cast<char>(dest),
                static_cast<char>(cmdNumber & 0xFF), static_cast<char>((cmdNumber >> 8) & 0xFF)};
  return f + args;
}

std::string toPage(std::int64_t status, std::int64_t cmdID, std::int64_t cmdNumber, const std::string& args) {
  return orvProtocol::SendMessageToClient(status, cmdID, cmdNumber, std::string_view(args));
}
std::string toGame(std::int64_t status, std::int64_t cmdID, std::int64_t dest, const std::string& uuid,
                   std::int64_t cmdNumber, const std::string& args) {
  return orvProtocol::SendMessageToJava(status, cmdID, dest, uuid, cmdNumber, std::string_view(args));
}

// ---- the model: what the registry and the connections must show, kept the simple way

enum class State { Fresh, Registered, Gone };

struct Slot {
  ConnPtr conn;
  State state = State::Fresh;
  std::optional<std::pair<int, Page>> attached;  // the player and page it holds
};

struct Model {
  int nextId = 0;
  std::array<Slot, connections> slots;
  unsigned withoutConn = 0;  // players (bits) whose records were made since the last unregister and have no connection
  ConnPtr proxy;
  bool proxyRegistered = false;
  std::vector<Event> expected;  // this step's

  ConnPtr newConn(std::string server = "") {
    return std::make_shared<RecordingConnection>(nextId++, std::move(server));
  }

  /// The players (bits) whose records hold a connection.
  unsigned recordsWithConn() const {
    unsigned out = 0;
    for (const auto& s : slots)
      if (s.attached) out |= 1u << s.attached->first;
    return out;
  }
  Slot* holderOf(int player, Page page) {
    for (auto& s : slots)
      if (s.attached && s.attached->first == player && s.attached->second == page) return &s;
    return nullptr;
  }
  /// A look-up that makes the player's record when there is none.
  void lookedUp(int player) {
    if (!(recordsWithConn() & (1u << player))) withoutConn |= 1u << player;
  }
  void expect(const RecordingConnection& to, std::string frame, ws::Share share = ws::Share::Whole) {
    expected.push_back({to.id, Did::Write, std::move(frame), share});
  }
};

void registerPage(Model& model, Slot& slot, unsigned variant, bool halfFull, int player) {
  // A new connection takes the place of one that has unregistered.
  if (slot.state == State::Gone) slot = Slot{model.newConn(), State::Fresh, {}};
  if (slot.state == State::Registered) return;  // a reader registers once
  slot.state = State::Registered;
  slot.conn->halfFull = halfFull;
  servers::Register item{slot.conn, storedPlayer(player), {}};
  std::optional<Page> page;
  switch (variant) {
    case 0: slot.conn->token = voiceToken(player); page = Page::Voice; break;
    case 1: slot.conn->token = mobileToken(player); page = Page::Mobile; break;
    case 2: slot.conn->token = staleToken(player); break;
    default:  // what the store's look-up gives for a token it does not hold
      slot.conn->token = staleToken(player);
      item.player = {};
      item.lookupErr = errors::Error(errors::Kind::NoDocument, "no document");
  }
  servers::web::PutToHub(std::move(item));
  if (variant == 3) return;  // nothing is attached, nothing is made
  if (!page) {
    model.lookedUp(player);
    return;
  }
  if (auto* old = model.holderOf(player, *page)) old->attached.reset();  // replaced, still open
  slot.attached = std::pair{player, *page};
  model.withoutConn &= ~(1u << player);
}

/// What the web router promises for a frame of the page `from` holds.
void expectRoute(Model& model, const Slot& from, std::int64_t status, std::int64_t cmdID, const Route& r,
                 const std::string& args) {
  const auto& [player, page] = *from.attached;
  const std::string& uuid = uuidOf(player);
  const RecordingConnection& sender = *from.conn;
  const bool voice = page == Page::Voice;
  const bool request = status == statusRequest;
  if (r.dest == destProxy) {
    if (model.proxyRegistered)
      model.expect(*model.proxy, toGame(status, cmdID, r.dest, uuid, r.cmdNumber, args), ws::Share::Half);
    return;
  }
  if (r.dest == destLobby) return;  // no lobby is connected
  if (r.dest == (voice ? destMobile : destVoice)) {
    if (const Slot* other = model.holderOf(player, voice ? Page::Mobile : Page::Voice)) {
      model.expect(*other->conn, toPage(voice ? statusReply : statusNotice, cmdID, r.cmdNumber, args),
                   ws::Share::Half);
      if (other->conn->halfFull) model.expected.push_back({sender.id, Did::CloseForShare, "", {}});
    } else {
      model.expect(sender, toPage(statusNotice, voice ? cmdIDMobileAway : cmdIDVoiceAway, r.cmdNumber, ""));
    }
    return;
  }
  if (r.dest == destBackend) {
    const std::string answer = voice ? "vdefault" : r.cmdNumber == cmdFromVoice ? "from voice" : "mdefault";
    if (request) model.expect(sender, toPage(statusReply, cmdID, r.cmdNumber, answer));
    return;
  }
  // A mobile page's frame to nowhere comes back; a voice page's is dropped.
  if (!voice) model.expect(sender, toPage(statusUnreachable, cmdID, r.cmdNumber, ""));
}

void sendPageFrame(Model& model, Slot& slot, unsigned variant, unsigned choice, const std::string& args) {
  if (slot.state != State::Registered) return;  // only a registered connection's reader reads
  const std::int64_t status = pageStatuses[variant];
  const std::int64_t cmdID = pageCmdIDs[(choice >> 5) & 3];
  const Route& r = routes[(choice >> 2) & 7];
  const std::string msg =
      r.tooShort ? std::string("\x0b\x01\x02\x07", 4) : pageFrame(status, cmdID, r.dest, r.cmdNumber, args);

  auto& figures = servers::PageFrames();
  const std::array<std::uint64_t, 4> before = {figures.voice.Value(), figures.mobile.Value(),
                                               figures.unattached.Value(), figures.tooShort.Value()};
  servers::web::PutToHub(structs::SocketBroadcastData{slot.conn, msg});
  std::array<std::uint64_t, 4> counted = before;
  if (r.tooShort)
    ++counted[3];
  else if (!slot.attached)
    ++counted[2];
  else
    ++counted[slot.attached->second == Page::Voice ? 0 : 1];
  FUZZ_CHECK((std::array<std::uint64_t, 4>{figures.voice.Value(), figures.mobile.Value(), figures.unattached.Value(),
                                           figures.tooShort.Value()}) == counted);

  if (!r.tooShort && slot.attached) expectRoute(model, slot, status, cmdID, r, args);
}

void unregisterPage(Model& model, Slot& slot) {
  if (slot.state == State::Gone) return;  // a reader unregisters once
  servers::web::PutToHub(servers::Unregister{slot.conn});
  if (slot.attached && model.proxyRegistered) {
    const auto& [player, page] = *slot.attached;
    model.expect(*model.proxy, toGame(statusNotice, cmdIDNotice, destVoice, uuidOf(player), cmdPageClosed,
                                      page == Page::Mobile ? "1" : "2"));
  }
  slot.attached.reset();
  slot.state = State::Gone;
  slot.conn->closed = true;  // the reader closes the connection after unregister
  model.withoutConn = 0;
}

void gameSide(Model& model, unsigned variant, bool request, unsigned choice, const std::string& args) {
  if (variant == 3) {
    if (model.proxyRegistered) {
      putToGameHub(servers::Unregister{model.proxy});
      model.proxy->closed = true;
      model.proxyRegistered = false;
    } else {
      model.proxy = model.newConn("proxy-1");
      putToGameHub(servers::Register{model.proxy, {}, {}});
      model.proxyRegistered = true;
    }
    return;
  }
  if (!model.proxyRegistered) return;  // a closed proxy sends nothing
  const int player = static_cast<int>(choice & 3);
  const std::string& uuid = uuidOf(player);
  const std::int64_t cmdID = gameCmdIDs[(choice >> 5) & 3];
  const std::int64_t status = request ? statusRequest : statusNotice;
  if (variant == 0) {
    putToGameHub(
        structs::SocketBroadcastData{model.proxy, toGame(status, cmdID, destBackend, uuid, cmdWebConnected, "")});
    const bool connected = model.recordsWithConn() & (1u << player);
    if (request)
      model.expect(*model.proxy, toGame(statusReply, cmdID, 0, uuid, cmdWebConnected, connected ? "1" : "0"));
    model.lookedUp(player);
    return;
  }
  const std::int64_t dest = variant == 1 ? destVoice : destMobile;
  putToGameHub(
      structs::SocketBroadcastData{model.proxy, toGame(status, cmdID, dest, uuid, gameCmdNumber, args)});
  if (const Slot* holder = model.holderOf(player, variant == 1 ? Page::Voice : Page::Mobile))
    model.expect(*holder->conn, toPage(status, cmdID, gameCmdNumber, args));
  else
    model.expect(*model.proxy, toGame(statusUnreachable, cmdID, dest, uuid, gameCmdNumber, args));
  model.lookedUp(player);
}

// ---- the checks

void printEvents(const char* title, const std::vector<Event>& events) {
  std::fprintf(stderr, "%s:\n", title);
  for (const auto& e : events) {
    std::fprintf(stderr, "  conn-%d %s", e.conn,
                 e.did == Did::Write           ? (e.share == ws::Share::Half ? "write(half)" : "write")
                 : e.did == Did::CloseForShare ? "close-for-share"
                 : e.did == Did::Close         ? "close"
                                               : "close-for-policy");
    for (unsigned char c : e.frame) std::fprintf(stderr, " %02x", c);
    std::fprintf(stderr, "\n");
  }
}

void checkDelivery(Model& model, std::size_t step) {
  if (wire == model.expected) return;
  std::fprintf(stderr, "step %zu:\n", step);
  printEvents("expected", model.expected);
  printEvents("got", wire);
  fuzz::Fail("wire == expected", __FILE__, __LINE__);
}

// Every attached connection is in exactly one record's field and in the index with that record
// and page; the index holds nothing else; no record is held twice; a record without a
// connection is one made since the last unregister; the game servers are the proxy alone.
void checkRegistry(Model& model) {
  cache::Registry& registry = cache::Registries();
  unsigned records = 0;  // players, as bits
  std::size_t indexed = 0;
  registry.WithLock([&](const cache::Registry::Locked& maps) {
    std::array<const structs::WebClient*, players> objects{};
    for (const auto& [uuid, client] : maps.webClients) {
      FUZZ_CHECK(client && client->Uuid == uuid);
      const int player = playerOf(uuid);
      FUZZ_CHECK(player >= 0);  // the keys are unique, so each player's record is in one entry
      for (const auto* other : objects) FUZZ_CHECK(other != client.get());
      objects[player] = client.get();
      records |= 1u << player;
    }
    for (const auto& [conn, holder] : maps.pagesByConn) {
      auto it = maps.webClients.find(holder.client->Uuid);
      FUZZ_CHECK(it != maps.webClients.end() && it->second == holder.client);
    }
    indexed = maps.pagesByConn.size();
    FUZZ_CHECK(maps.minecraftClients.size() == (model.proxyRegistered ? 1u : 0u));
    if (model.proxyRegistered) {
      auto it = maps.minecraftClients.find("proxy-1");
      FUZZ_CHECK(it != maps.minecraftClients.end() && it->second->Connection == model.proxy);
    }
  });

  std::size_t fields = 0;
  unsigned snapshotted = 0;
  for (const auto& t : registry.Snapshot()) {
    const int player = playerOf(t.client->Uuid);
    FUZZ_CHECK(player >= 0 && !(snapshotted & (1u << player)));
    snapshotted |= 1u << player;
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
    auto sender = registry.FindSender(s.conn.get());
    FUZZ_CHECK(sender.has_value() == s.attached.has_value());
    if (!sender) continue;
    ++attached;
    const auto& [player, page] = *s.attached;
    FUZZ_CHECK(sender->holder.client->Uuid == uuidOf(player) && sender->holder.page == page);
    const Slot* other = model.holderOf(player, page == Page::Voice ? Page::Mobile : Page::Voice);
    FUZZ_CHECK(sender->otherPage == (other ? other->conn : nullptr));
  }
  FUZZ_CHECK(attached == indexed);
  FUZZ_CHECK(snapshotted == model.recordsWithConn());
  FUZZ_CHECK(records == (model.recordsWithConn() | model.withoutConn));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logger::SetLevel(logger::Level::Error);  // the hub's and the registry's lines would be most of the run's time
  // The model reuses a few connections of one cookie for ever; the cap on connections per cookie,
  // which closes the oldest of them, has black-box tests of its own.
  serverConfig::WebServer web;
  web.MaxConnectionsPerToken = 0;
  servers::web::StartAdmission(web);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  cache::Registries().Clear();
  Model model;
  for (auto& slot : model.slots) slot.conn = model.newConn();
  model.proxy = model.newConn("proxy-1");
  putToGameHub(servers::Register{model.proxy, {}, {}});
  model.proxyRegistered = true;

  for (std::size_t at = 0, step = 0; at + 1 < size; at += 2, ++step) {
    const unsigned op = data[at], choice = data[at + 1];
    const unsigned variant = (op >> 5) & 3;
    const bool flag = op & 0x80;
    const std::string args = choice & 0x80 ? "" : "args-" + std::to_string(step);
    Slot& slot = model.slots[((op >> 2) & 7) % connections];
    wire.clear();
    model.expected.clear();
    switch (op & 3) {
      case 0: registerPage(model, slot, variant, flag, static_cast<int>(choice & 3)); break;
      case 1: sendPageFrame(model, slot, variant, choice, args); break;
      case 2: unregisterPage(model, slot); break;
      default: gameSide(model, variant, flag, choice, args); break;
    }
    checkDelivery(model, step);
    checkRegistry(model);
    FUZZ_CHECK(serverCommunication::WaitingCommands() == 0);  // no route left a task behind
  }
  cache::Registries().Clear();  // nothing of this run outlives it
  wire.clear();
  return 0;
}
