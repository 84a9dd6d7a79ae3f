// What a node does with a message on the subject of a key it holds (cluster::HandleKeyMessage),
// with the relay's side behind it as a running node has it: the hooks the routers give the node
// (serverCommunication::RelayHooks: a frame from another node written to the connection that
// holds the key, whether one does, a key another node took) and the registry they look keys up
// in. The connections are the target's own and record what is asked of them; no engine is there,
// so a probe's answer and a claim are recorded where the node would publish or decide them.
//
// The payloads are arbitrary bytes, as anyone who may publish on a page's subject can send. After
// every step the target checks, against cluster::Decode of the same bytes:
//   - a payload that does not decode, or a probe's answer, is refused: nothing written, answered
//     or claimed;
//   - a frame, and each frame of a batch in its order, is written to the key's holder now and to
//     no other connection, byte for byte, with the share of its route (a game server's frames the
//     whole queue, a page's half); the delivery says Written, OverShare for a holder whose queue is
//     past half, NotHeld when no connection holds the key;
//   - a probe with a reply subject is answered "H" exactly when a connection holds the key, "N"
//     otherwise; one without is answered nothing;
//   - a claim hands on the stamp it decoded, once;
//   - no connection is ever closed, and the registry holds each key's holder as the steps left it
//     (a yield lets the key go and leaves the connection open).
//
// Input: steps. The first byte of a step: bits 0-2 the key (of six: the voice and mobile pages of
// two players, one uuid with bytes a subject cannot hold, and two game servers), bits 3-4 the
// action, bits 5-7 a variant.
//   0 a message on the key's subject: the next byte is its length, then its bytes; variant bit 0
//     gives it a reply subject.
//   1 a new connection attaches as the key's holder, replacing any (which stays open); variant
//     bit 0: its queue is past half.
//   2 the holder leaves (its connection unregisters).
//   3 another node took the key: the node's yield, through the relay's hook.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzzSupport.h"
#include "modules/cache/cache.h"
#include "modules/cluster/keyMessages.h"
#include "modules/logger/logger.h"
#include "serverCommunication/crossing.h"

namespace {

using cache::Page;
using cluster::Frame;
using cluster::Key;
using cluster::KeyKind;

enum class Did { Write, PolicyClose, Close };

struct Event {
  int conn;
  Did did;
  std::string bytes;
  ws::Share share = ws::Share::Whole;
  bool operator==(const Event&) const = default;
};

std::vector<Event> wire;  // this step's

class RecordingConnection : public ws::Connection {
 public:
  explicit RecordingConnection(int id, bool halfFull) : id(id), halfFull(halfFull) {}

  boost::asio::awaitable<ws::ReadResult> Read() override { std::abort(); }
  errors::Error WriteBinary(std::string_view msg, ws::Share share, const ws::ConnPtr&) override {
    wire.push_back({id, Did::Write, std::string(msg), share});
    if (halfFull && share == ws::Share::Half) return errors::Error(errors::Kind::OverShare, "past its share");
    return {};
  }
  void CloseForPolicy(ws::LimitKind, std::string) override { wire.push_back({id, Did::PolicyClose, "", {}}); }
  void Close() override { wire.push_back({id, Did::Close, "", {}}); }
  std::string Cookie(std::string_view) const override { return ""; }
  std::string Query(std::string_view) const override { return ""; }
  std::string Describe() const override { return "conn-" + std::to_string(id); }

  const int id;
  const bool halfFull;
};

using ConnPtr = std::shared_ptr<RecordingConnection>;

const std::array<Key, 6>& keys() {
  static const std::array<Key, 6> table = {{
      {KeyKind::Voice, "player0" + std::string(25, '0')},
      {KeyKind::Mobile, "player0" + std::string(25, '0')},
      {KeyKind::Voice, std::string("pl\0yer.1*> ", 11) + std::string(21, '1')},
      {KeyKind::Mobile, std::string("pl\0yer.1*> ", 11) + std::string(21, '1')},
      {KeyKind::Server, "proxy-1"},
      {KeyKind::Server, std::string("a.b*>\0", 6)},
  }};
  return table;
}

Page pageOf(const Key& key) { return key.kind == KeyKind::Voice ? Page::Voice : Page::Mobile; }

/// The connection the registry finds for key now.
ws::ConnPtr registered(const Key& key) {
  if (key.kind != KeyKind::Server) return cache::Registries().FindPageConn(key.id, pageOf(key));
  auto server = cache::Registries().FindServer(key.id);
  return server ? server->Connection : nullptr;
}

/// What the handling asked of the node.
struct Asked {
  std::vector<cluster::Delivery> deliveries;
  std::vector<std::pair<std::string, std::string>> answers;
  std::vector<cluster::Stamp> claims;
};

/// The node's side of a message on key's subject, as Node.cpp's: the relay's hooks behind it.
struct Sink final : cluster::KeyMessageSink {
  const cluster::NodeHooks& hooks;
  const Key& key;
  Asked& asked;
  Sink(const cluster::NodeHooks& h, const Key& k, Asked& a) : hooks(h), key(k), asked(a) {}
  bool MayDeliver(std::size_t) override { return true; }  // a node that is awake
  void Deliver(Frame&& frame) override { asked.deliveries.push_back(hooks.deliver(key, std::move(frame))); }
  bool Holds() override { return hooks.holds(key); }
  void Answer(std::string_view reply, const std::string& answer) override {
    asked.answers.emplace_back(std::string(reply), answer);
  }
  void Claimed(cluster::Stamp&& stamp) override { asked.claims.push_back(std::move(stamp)); }
};

struct Model {
  int nextId = 0;
  std::array<ConnPtr, 6> holder;  // by key index
};

void message(Model& model, const cluster::NodeHooks& hooks, std::size_t k, std::string_view payload, bool withReply,
             std::size_t step) {
  const Key& key = keys()[k];
  const std::string reply = withReply ? "relay.r.peer.a." + std::to_string(step) : "";
  Asked asked;
  Sink sink(hooks, key, asked);
  const fuzz::TightCopy tight(payload);
  const errors::Error err = cluster::HandleKeyMessage(tight.View(), reply, sink);

  const auto [envelope, decodeErr] = cluster::Decode(payload);
  const ConnPtr& to = model.holder[k];
  std::vector<Event> expected;
  std::vector<cluster::Delivery> deliveries;
  std::vector<std::pair<std::string, std::string>> answers;
  std::vector<cluster::Stamp> claims;
  bool refused = static_cast<bool>(decodeErr);
  auto frameOut = [&](const Frame& f) {
    const auto share = f.logger == cluster::RouteLogger::Minecraft ? ws::Share::Whole : ws::Share::Half;
    if (!to) {
      deliveries.push_back(cluster::Delivery::NotHeld);
      return;
    }
    expected.push_back({to->id, Did::Write, f.message, share});
    deliveries.push_back(to->halfFull && share == ws::Share::Half ? cluster::Delivery::OverShare
                                                                  : cluster::Delivery::Written);
  };
  if (!decodeErr) {
    if (const auto* f = std::get_if<Frame>(&envelope)) {
      frameOut(*f);
    } else if (const auto* batch = std::get_if<cluster::Frames>(&envelope)) {
      for (const Frame& each : batch->frames) frameOut(each);
    } else if (std::holds_alternative<cluster::Probe>(envelope)) {
      if (withReply) answers.emplace_back(reply, to ? "H" : "N");
    } else if (const auto* claim = std::get_if<cluster::Claim>(&envelope)) {
      claims.push_back(claim->stamp);
    } else {
      refused = true;
    }
  }
  FUZZ_CHECK(static_cast<bool>(err) == refused);
  FUZZ_CHECK(wire == expected);
  FUZZ_CHECK(asked.deliveries == deliveries);
  FUZZ_CHECK(asked.answers == answers);
  FUZZ_CHECK(asked.claims == claims);
}

void attach(Model& model, std::size_t k, bool halfFull) {
  const Key& key = keys()[k];
  auto conn = std::make_shared<RecordingConnection>(model.nextId++, halfFull);
  if (key.kind == KeyKind::Server)
    cache::Registries().RegisterServer(std::make_shared<structs::MinecraftClient>(structs::MinecraftClient{key.id, conn}));
  else
    cache::Registries().Attach(key.id, conn, pageOf(key));
  model.holder[k] = conn;
}

void leave(Model& model, std::size_t k) {
  const Key& key = keys()[k];
  ConnPtr conn = model.holder[k];
  if (!conn) return;
  if (key.kind == KeyKind::Server)
    cache::Registries().UnregisterServer(conn);
  else
    cache::Registries().Detach(conn);
  model.holder[k] = nullptr;
}

void yield(Model& model, const cluster::NodeHooks& hooks, std::size_t k) {
  hooks.yielded(keys()[k]);
  model.holder[k] = nullptr;  // let go; the connection stays open, which the wire shows
}

void checkRegistry(const Model& model) {
  for (std::size_t k = 0; k < keys().size(); ++k) FUZZ_CHECK(registered(keys()[k]) == model.holder[k]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logger::SetLevel(logger::Level::Error);  // a write to a key's former holder warns on every frame
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const cluster::NodeHooks hooks = serverCommunication::RelayHooks();
  cache::Registries().Clear();
  Model model;
  for (std::size_t at = 0, step = 0; at < size; ++step) {
    const unsigned op = data[at++];
    const std::size_t k = (op & 7) % keys().size();
    const unsigned variant = op >> 5;
    wire.clear();
    switch ((op >> 3) & 3) {
      case 0: {
        const std::size_t length = at < size ? data[at++] : 0;
        const std::size_t taken = std::min(length, size - at);
        message(model, hooks, k, fuzz::AsText(data + at, taken), variant & 1, step);
        at += taken;
        break;
      }
      case 1: attach(model, k, variant & 1); break;
      case 2: leave(model, k); break;
      default: yield(model, hooks, k); break;
    }
    for (const Event& e : wire) FUZZ_CHECK(e.did == Did::Write);  // nothing is ever closed
    checkRegistry(model);
  }
  cache::Registries().Clear();
  wire.clear();
  return 0;
}
