// The routers' side of the cluster: a destination held by another node gets the frame through
// the engine (modules/cluster/Node.cpp), and its absence comes back as the engine's 503, turned
// here into what one node does when the destination is not connected. What goes back to a sender
// waits, in its sequencer, behind the sender's earlier frames whose outcome is still open; all of
// a sender's state is used on the sender's own I/O thread.

#include "serverCommunication/crossing.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "modules/cluster/Node.h"
#include "modules/cluster/Sequencer.h"
#include "modules/logger/logger.h"
#include "serverCommunication/minecraft.h"
#include "serverCommunication/protocolValues.h"
#include "platform/executors/executors.h"
#include "platform/metrics/metrics.h"

namespace serverCommunication {

namespace asio = boost::asio;

namespace {

std::unique_ptr<cluster::Node> node;  // set once at start-up, before any connection
std::size_t biggestListenerMessage = 0;  // set with node

/// What one sender's crossing frames left open, on its own thread.
struct Sender {
  std::uint64_t id;
  asio::io_context* io;
  cluster::Sequencer order;
  /// A send's bounce as the router gave it: wrapped with its figure only if it runs (rarely),
  /// so that a send that arrives costs no closure of its own.
  struct Bounce {
    BounceKind kind;
    std::function<void()> run;
  };
  std::map<std::uint64_t, Bounce> bounces;  ///< by the send's seq
  std::unordered_map<std::uint64_t, std::function<void(cluster::Outcome)>> probes;
};

std::mutex sendersMu;
std::unordered_map<const ws::Connection*, std::shared_ptr<Sender>> sendersByConn;
std::unordered_map<std::uint64_t, std::shared_ptr<Sender>> sendersById;
std::uint64_t nextSenderId = 1;

std::shared_ptr<Sender> findSender(const ws::Connection* conn) {
  std::lock_guard lock(sendersMu);
  auto it = sendersByConn.find(conn);
  return it == sendersByConn.end() ? nullptr : it->second;
}

/// Made on the sender's thread, at its first crossing frame: that thread is its home.
std::shared_ptr<Sender> senderOf(const ws::Connection* conn) {
  std::lock_guard lock(sendersMu);
  auto& slot = sendersByConn[conn];
  if (!slot) {
    slot = std::make_shared<Sender>();
    slot->id = nextSenderId++;
    slot->io = &executors::Current();
    sendersById.emplace(slot->id, slot);
  }
  return slot;
}

std::shared_ptr<Sender> senderById(std::uint64_t id) {
  std::lock_guard lock(sendersMu);
  auto it = sendersById.find(id);
  return it == sendersById.end() ? nullptr : it->second;
}

void run(std::vector<cluster::Sequencer::Output> outputs) {
  for (auto& output : outputs) output();
}

struct Figures {
  metrics::Counter bounces[3];  // page_away, server_nil, notice
  metrics::Counter probeTimeouts;
  metrics::Histogram probeSeconds{0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.1, 1};
};
Figures& figures() {
  static Figures f;
  return f;
}

ws::ConnPtr localHolder(const cluster::Key& key) {
  switch (key.kind) {
    case cluster::KeyKind::Voice: return cache::Registries().FindPageConn(key.id, cache::Page::Voice);
    case cluster::KeyKind::Mobile: return cache::Registries().FindPageConn(key.id, cache::Page::Mobile);
    case cluster::KeyKind::Server: break;
  }
  auto server = cache::Registries().FindServer(key.id);
  return server ? server->Connection : nullptr;
}

// ---- what the node asks of the relay

/// A frame from another node, for a key held here: one registry step and a write, as a local
/// route does. A page's frame may fill half of its destination's queue, as here.
cluster::Delivery deliver(const cluster::Key& key, cluster::Frame&& frame) {
  const logger::Logger& log = cluster::LoggerOf(frame.logger);
  ws::ConnPtr to = localHolder(key);
  if (!to) {
    log.Warning("write:", errors::Error(errors::Kind::ConnectionClosed, "websocket: use of closed network connection"));
    return cluster::Delivery::NotHeld;
  }
  const auto share = frame.logger == cluster::RouteLogger::Minecraft ? ws::Share::Whole : ws::Share::Half;
  const errors::Error err = to->WriteBinary(frame.message, share);
  if (!err) return cluster::Delivery::Written;
  log.Warning("write:", err);
  return err.GetKind() == errors::Kind::OverShare ? cluster::Delivery::OverShare : cluster::Delivery::Failed;
}

void yielded(const cluster::Key& key) {
  bool was = false;
  if (key.kind == cluster::KeyKind::Server)
    was = cache::Registries().YieldServer(key.id);
  else
    was = cache::Registries().YieldPage(key.id, key.kind == cluster::KeyKind::Voice ? cache::Page::Voice : cache::Page::Mobile);
  if (was) logger::Cluster.Debug("a newer connection on another node took over");
}

void resolved(std::uint64_t owner, std::uint64_t seq, cluster::Outcome outcome) {
  if (owner == 0) {
    figures().bounces[2].Add();
    logger::Minecraft.Warning("mc client nil");
    return;
  }
  auto sender = senderById(owner);
  if (!sender) return;  // the sender has gone: nobody to tell
  asio::post(*sender->io, [sender, seq, outcome] {
    if (outcome == cluster::Outcome::Lost) {
      sender->bounces.erase(seq);
      run(sender->order.Bounce(seq, [] {}));  // its slot closes with nothing to say
      return;
    }
    if (outcome == cluster::Outcome::Bounced) {
      std::function<void()> bounce = [] {};
      if (auto it = sender->bounces.find(seq); it != sender->bounces.end()) {
        bounce = [b = std::move(it->second)] {
          figures().bounces[b.kind == BounceKind::PageAway ? 0 : 1].Add();
          b.run();
        };
        sender->bounces.erase(it);
      }
      run(sender->order.Bounce(seq, std::move(bounce)));
      return;
    }
    auto it = sender->probes.find(seq);
    if (it == sender->probes.end()) return;
    auto answered = std::move(it->second);
    sender->probes.erase(it);
    run(sender->order.Answer(seq, [answered = std::move(answered), outcome] { answered(outcome); }));
  });
}

/// A barrier resolves the open sends of many senders at once: one post to each I/O thread
/// carries all of that thread's senders, rather than one post (and perhaps one wake-up) each.
void delivered(const std::vector<cluster::PendingTable::Resolved>& list) {
  struct Resolved {
    std::shared_ptr<Sender> sender;
    std::uint64_t upTo;
  };
  std::vector<std::pair<asio::io_context*, std::vector<Resolved>>> byThread;
  {
    std::lock_guard lock(sendersMu);
    for (const auto& r : list) {
      auto it = sendersById.find(r.owner);
      if (it == sendersById.end()) continue;  // gone: nobody to tell
      asio::io_context* io = it->second->io;
      auto slot = std::find_if(byThread.begin(), byThread.end(), [&](const auto& t) { return t.first == io; });
      if (slot == byThread.end()) slot = byThread.insert(byThread.end(), {io, {}});
      slot->second.push_back({it->second, r.seq});
    }
  }
  for (auto& [io, resolved] : byThread) {
    asio::post(*io, [resolved = std::move(resolved)] {
      for (const auto& [sender, upTo] : resolved) {
        sender->bounces.erase(sender->bounces.begin(), sender->bounces.upper_bound(upTo));
        run(sender->order.Barrier(upTo));
      }
    });
  }
}

/// A page of a node that died: the proxy hears of it from here, once.
void lost(const cluster::Key& key) {
  SendMessageToServer(destProxy, key.id, key.kind == cluster::KeyKind::Voice ? cache::Page::Voice : cache::Page::Mobile);
}

/// Connections up to this serial were open when the node last fenced or woke, and are being
/// closed: what they still deliver (read from their sockets after the wake's handling, where it
/// waited through the sleep) is not routed.
std::atomic<std::uint64_t> closingUpTo{0};

void fenceChanged(bool fenced) {
  if (!fenced) return;
  closingUpTo.store(ws::LastSerial(), std::memory_order_relaxed);
  ws::CloseAll(1001);
}

std::string hostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "node";
  return name;
}

cluster::Key pageKey(const std::string& uuid, cache::Page page) {
  return {page == cache::Page::Voice ? cluster::KeyKind::Voice : cluster::KeyKind::Mobile, uuid};
}

}  // namespace

cluster::NodeHooks RelayHooks() {
  return {deliver,
          [](const cluster::Key& key) { return localHolder(key) != nullptr; },
          yielded,
          resolved,
          delivered,
          fenceChanged,
          lost,
          {cluster::KeyKind::Server, proxyName}};
}

errors::Error StartCluster(const cluster::Settings& settings, std::size_t biggestMessage) {
  auto [started, err] = cluster::Node::Start(settings, hostName(), RelayHooks());
  if (err) return err;
  biggestListenerMessage = biggestMessage;
  node = std::move(started);
  return errors::Error();
}

bool ClusterOn() { return node != nullptr; }

namespace {

/// Whether the biggest message either listener takes fits one engine message: a page or game
/// server that could send one the engine cannot carry is not taken at all.
bool framesFit() { return node->Fits(biggestListenerMessage); }

}  // namespace

bool ClusterRoutes(const ws::Connection& from) {
  return !node || (node->Awake() && from.Serial() > closingUpTo.load(std::memory_order_relaxed));
}

bool ClusterServing() { return !node || (node->Serving() && framesFit()); }

bool ClusterAttaches() { return !node || node->Attaches(); }

std::string ClusterNotReady() {
  if (!node) return "";
  std::string why;
  if (!node->LinkUp() || node->Fenced())
    why += "cluster link down\n";
  else if (!node->Serving())
    why += "cluster: this node was stopped and has just woken\n";
  if (node->LinkUp() && !framesFit())
    why += "cluster: servers.web.max_message_bytes and servers.minecraft.max_message_bytes + 64 must fit the "
           "engine's max_payload (" + std::to_string(node->MaxPayload()) + ")\n";
  return why;
}

void LeaveCluster() {
  if (node) node->SayBye();
}

bool ClusterDrained() { return !node || !node->LinkUp() || node->Buffered() == 0; }

void HoldPage(const std::string& uuid, cache::Page page) {
  if (node) node->Hold(pageKey(uuid, page));
}
void PageLeft(const std::string& uuid, cache::Page page) {
  if (!node) {
    SendMessageToServer(destProxy, uuid, page);
    return;
  }
  // The page's subject goes before its notice does: after the notice, nothing reaches the page here.
  const bool now = node->NoticeGoesNow();
  node->Release(pageKey(uuid, page), !now);
  if (now) SendMessageToServer(destProxy, uuid, page);
}
void TakeOverPage(const std::string& uuid, cache::Page page, std::function<void()> done) {
  if (!node) {
    done();
    return;
  }
  node->TakeOver(pageKey(uuid, page), std::move(done));
}
void HoldServer(const std::string& name) {
  if (node) node->Hold({cluster::KeyKind::Server, name});
}
void ReleaseServer(const std::string& name) {
  if (node) node->Release({cluster::KeyKind::Server, name});
}

void SenderGone(const ws::Connection* conn) {
  if (!node) return;
  std::lock_guard lock(sendersMu);
  auto it = sendersByConn.find(conn);
  if (it == sendersByConn.end()) return;
  sendersById.erase(it->second->id);
  sendersByConn.erase(it);
}

void CrossOrWarn(const ws::ConnPtr& sender, const cluster::Key& dest, cluster::RouteLogger logger,
                 std::string message, BounceKind kind, std::function<void()> bounce) {
  auto state = senderOf(sender.get());
  auto [seq, err] = node->Send(state->id, dest, cluster::Frame{logger, std::move(message)});
  if (err) {
    cluster::LoggerOf(logger).Warning("write:", err);
    return;
  }
  state->order.Open(seq);
  state->bounces.emplace(seq, Sender::Bounce{kind, std::move(bounce)});
}

bool CrossUnowned(const cluster::Key& dest, std::string message) {
  return !node->SendUnowned(dest, cluster::Frame{cluster::RouteLogger::Minecraft, std::move(message)});
}

void CrossNotice(const cluster::Key& dest, std::string message, const std::string& uuid, cache::Page page) {
  node->SendNotice(dest, cluster::Frame{cluster::RouteLogger::Minecraft, std::move(message)},
                   pageKey(uuid, page));
}

void ToSender(const ws::ConnPtr& sender, std::function<void()> output) {
  auto state = node ? findSender(sender.get()) : nullptr;
  if (!state) {
    output();
    return;
  }
  auto now = state->order.Emit(std::move(output));
  if (now.empty())
    node->UrgeBarrier();  // it waits for a barrier: no reason to wait for the next interval
  else
    run(std::move(now));
}

void ProbeEitherPage(const ws::ConnPtr& sender, const std::string& uuid, std::function<void(bool held)> answer) {
  struct Probing {
    bool held = false;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  };
  auto state = senderOf(sender.get());
  auto probing = std::make_shared<Probing>();
  for (auto page : {cache::Page::Voice, cache::Page::Mobile}) {
    auto [probed, err] = node->Probe(state->id, pageKey(uuid, page));
    if (err) continue;  // the link is down: nobody there holds it, as far as this node can tell
    // A copy the timer's lambda can capture: clang-14 (the fuzz build) cannot capture a binding.
    const std::uint64_t seq = probed;
    state->order.Open(seq, cluster::SlotKind::Probe);
    state->probes.emplace(seq, [probing](cluster::Outcome o) {
      if (o == cluster::Outcome::Held) probing->held = true;
      figures().probeSeconds.Observe(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - probing->started).count());
    });
    auto timer = std::make_shared<asio::steady_timer>(*state->io, node->ProbeTimeout());
    timer->async_wait([timer, state, seq](boost::system::error_code ec) {
      if (ec || !node->GiveUp(seq)) return;
      figures().probeTimeouts.Add();
      auto it = state->probes.find(seq);
      if (it == state->probes.end()) return;
      auto answered = std::move(it->second);
      state->probes.erase(it);
      run(state->order.Answer(seq, [answered = std::move(answered)] { answered(cluster::Outcome::NotHeld); }));
    });
  }
  ToSender(sender, [probing, answer = std::move(answer)] { answer(probing->held); });
}

void WriteClusterMetrics(std::string& out) {
  if (!node) return;
  node->WriteMetrics(out);
  constexpr const char* bounces = "relay_cluster_bounces_total";
  metrics::WriteFamily(out, bounces, "counter",
                       "Crossing frames that found nobody: a page away (notice or 14), a game server registered "
                       "nowhere, a notice of the backend's own.");
  const char* kinds[] = {"page_away", "server_nil", "notice"};
  for (int i = 0; i < 3; ++i)
    metrics::WriteSample(out, bounces, {{"kind", kinds[i]}}, static_cast<double>(figures().bounces[i].Value()));
  metrics::WriteFamily(out, "relay_cluster_probe_timeouts_total", "counter", "Probes that nobody answered in time.");
  metrics::WriteSample(out, "relay_cluster_probe_timeouts_total", {}, static_cast<double>(figures().probeTimeouts.Value()));
  metrics::WriteFamily(out, "relay_cluster_probe_seconds", "histogram", "Time from a probe to its answer.");
  metrics::WriteHistogram(out, "relay_cluster_probe_seconds", {}, figures().probeSeconds);
  std::size_t open = 0;
  {
    std::lock_guard lock(sendersMu);
    open = sendersByConn.size();
  }
  metrics::WriteFamily(out, "relay_cluster_senders", "gauge", "Connections with crossing frames' state kept.");
  metrics::WriteSample(out, "relay_cluster_senders", {}, static_cast<double>(open));
}

}  // namespace serverCommunication
