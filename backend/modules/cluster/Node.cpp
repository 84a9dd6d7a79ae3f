// The node: subjects held, crossing sends and their outcomes, claims, heartbeats and the fence,
// over the one engine link (Link.cpp). The parts with logic of their own are apart: the pending
// table, the sequencer (used by the relay per sender), the clock and the subjects.

#include "modules/cluster/Node.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <random>
#include <unordered_map>

#include <boost/asio/executor_work_guard.hpp>

#include <optional>
#include <thread>

#include "modules/cluster/Bucket.h"
#include "modules/cluster/HybridClock.h"
#include "modules/cluster/Link.h"
#include "modules/cluster/Undecodable.h"
#include "modules/cluster/keyMessages.h"
#include "modules/cluster/subjects.h"
#include "modules/logger/logger.h"
#include "platform/executors/executors.h"
#include "platform/metrics/metrics.h"

namespace cluster {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds millis(double seconds) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
}

std::string bootSuffix() {
  std::random_device random;
  constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 6; ++i) out.push_back(hex[random() % 16]);
  return out;
}

/// What a crossing send builds, per thread and reused, so that a send allocates nothing once
/// the thread has sent a frame of that size: the subject, the reply subject, the envelope.
struct SendBuffers {
  std::string subject, reply, envelope;
};
SendBuffers& sendBuffers() {
  thread_local SendBuffers buffers;
  return buffers;
}
/// A buffer that took one rare large frame does not keep its memory.
void trim(std::string& buffer) {
  constexpr std::size_t keep = 64 * 1024;
  if (buffer.capacity() > keep) std::string().swap(buffer);
}

/// The crossing sends an I/O thread made during one pass of its loop, handed to the link thread
/// in one post at the end of the pass: the link thread publishes them all, so the I/O threads
/// never take the client's lock (which the link thread holds while it writes the socket) and
/// the link thread wakes once per pass of each I/O thread, not once per frame. Each item's
/// subject, reply subject and envelope lie in `bytes`, each followed by a NUL.
struct PassBatch {
  /// One send: its subject, reply subject and envelope at `at` in the batch's bytes, each ended by a 0.
  struct Item {
    std::size_t at, subjectLen, replyLen, payloadLen;
    std::uint64_t owner, seq;
    RouteLogger logger;

    std::string_view Subject(const std::string& bytes) const { return {bytes.data() + at, subjectLen}; }
    std::string_view Reply(const std::string& bytes) const { return {bytes.data() + at + subjectLen + 1, replyLen}; }
    std::string_view Envelope(const std::string& bytes) const {
      return {bytes.data() + at + subjectLen + replyLen + 2, payloadLen};
    }
  };
  bool active = false;  ///< set by the first end-of-pass hook on an I/O thread
  bool urge = false;    ///< an output of this pass waits for a barrier
  std::string bytes;
  std::vector<Item> items;
};
PassBatch& passBatch() {
  thread_local PassBatch batch;
  return batch;
}

/// Appends the envelope of a frame to out, in one go: the message is the bulk of it.
void appendFrameEnvelope(const Frame& frame, std::string& out) {
  out.reserve(out.size() + 2 + frame.message.size());
  out.push_back('F');
  out.push_back(static_cast<char>(frame.logger));
  out += frame.message;
}

void appendHex(std::string& out, std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
  }
}

/// A subject cut where a key's token goes: head, then the key's bytes in hex, then tail. Made
/// from the subject of the empty key (whose token is "x" alone) and checked against a sample
/// at start-up; a subject that does not cut so is built the slow way.
struct SubjectCut {
  std::string head, tail;
  bool ok = false;

  template <class Build>
  static SubjectCut Of(Build build) {
    SubjectCut cut;
    const std::string empty = build(std::string_view());
    const auto x = empty.rfind(".x");
    if (x == std::string::npos) return cut;
    cut.head = empty.substr(0, x + 2);
    cut.tail = empty.substr(x + 2);
    constexpr std::string_view sample("a.b*c\x00>\xff 4a3e", 13);
    std::string fast;
    cut.ok = true;
    cut.Build(sample, fast);
    cut.ok = fast == build(sample);
    return cut;
  }
  void Build(std::string_view id, std::string& out) const {
    out.clear();
    out.reserve(head.size() + 2 * id.size() + tail.size());
    out.append(head);
    appendHex(out, id);
    out.append(tail);
  }
};

/// Seconds as a log line shows them: up to three decimals.
std::string seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g", s);
  return text;
}

/// Why a crossing frame was dropped, as the figures name it; in the order of dropReasons.
enum class Drop : std::size_t { LinkDown, LinkFull, NotHeld, SlowConsumer, OverShare };
const char* dropReasons[] = {"link_down", "link_full", "not_held", "slow_consumer", "over_share"};

}  // namespace

std::size_t KeyHash::operator()(const Key& k) const noexcept {
  return std::hash<std::string>()(k.id) * 3 + static_cast<std::size_t>(k.kind);
}

struct Node::Impl {
  Settings settings;
  NodeHooks hooks;
  Subjects subjects;
  HybridClock clock;
  PendingTable pending;
  std::unique_ptr<Link> link;

  // ---- the link thread's own
  struct HeldKey {
    Link::SubscriptionId sub = 0;
    Stamp stamp;
  };
  std::unordered_map<Key, HeldKey, KeyHash> held;
  std::unique_ptr<asio::steady_timer> fenceTimer, heartbeatTimer, barrierTimer;
  Clock::time_point lastBeat{};
  bool barrierInFlight = false;
  bool barrierUrged = false;

  // ---- any thread
  std::atomic<bool> fenced{false};
  std::atomic<bool> barrierWanted{false};
  mutable std::mutex peersMu;
  std::unordered_map<std::string, Clock::time_point> peers;  ///< node -> its last heartbeat
  std::atomic<std::int64_t> largestSkewMs{0};

  metrics::Counter framesOut, framesIn, unownedBounces, claimsWon, claimsYielded, reconnects, rosterErrors, obituaries;
  metrics::Counter batchesOut;  ///< engine messages that carried several frames for one key
  Undecodable undecodable;      ///< messages dropped for what they held
  metrics::Counter dropped[std::size(dropReasons)];
  metrics::Histogram resolveSeconds{0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.1, 1};
  std::mutex sentAtMu;
  std::unordered_map<std::uint64_t, Clock::time_point> sentAt;  ///< a sample of sends, for the histogram

  // ---- the link thread's batches
  /// At most this many bytes (and never more than the engine's max_payload) of frames for one
  /// key go in one engine message; a frame larger than that goes alone.
  static constexpr std::size_t batchBytes = 64 * 1024;
  std::string batchPayload;  ///< the batch being published, reused

  // ---- the subjects of a crossing send, built without a temporary string
  SubjectCut voiceCut, mobileCut, serverCut;
  std::string bounceHead;  ///< "<prefix>.r.<node>.b.", the seq in decimal after it

  Impl(const Settings& s, NodeHooks h, std::string node)
      : settings(s), hooks(std::move(h)), subjects(s.subjectPrefix, node), clock(node),
        pending(static_cast<std::size_t>(s.maxUnresolved)) {
    voiceCut = SubjectCut::Of([this](std::string_view id) { return subjects.Page(id, PageSide::Voice); });
    mobileCut = SubjectCut::Of([this](std::string_view id) { return subjects.Page(id, PageSide::Mobile); });
    serverCut = SubjectCut::Of([this](std::string_view id) { return subjects.Server(id); });
    bounceHead = subjects.Bounce(0);
    bounceHead.pop_back();
  }

  void subjectOf(const Key& key, std::string& out) const {
    const SubjectCut& cut =
        key.kind == KeyKind::Voice ? voiceCut : key.kind == KeyKind::Mobile ? mobileCut : serverCut;
    if (cut.ok)
      cut.Build(key.id, out);
    else
      out = subjectOf(key);
  }
  void bounceOf(std::uint64_t seq, std::string& out) const {
    out.assign(bounceHead);
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, seq).ptr;
    out.append(digits, end);
  }

  // ---- the roster: which node holds each key, kept in the engine's bucket so that the pages of
  // a node that dies get their disconnection notices from a survivor. Every call waits for the
  // engine, so they run on a thread of their own, in the order they were asked for.
  std::unique_ptr<Bucket> bucket;
  asio::io_context rosterIo{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> rosterWork;
  std::thread rosterThread;

  asio::io_context& io() { return link->Context(); }

  void startRoster() {
    auto [opened, err] = Bucket::Open(*link, settings.subjectPrefix + "-roster");
    if (err) {
      rosterErrors.Add();
      logger::Cluster.Error("roster off:", err);
      return;
    }
    bucket = std::move(opened);
    rosterWork.emplace(rosterIo.get_executor());
    rosterThread = std::thread([this] { RunReportingFaults(rosterIo, "roster"); });
  }
  void stopRoster() {
    if (!rosterThread.joinable()) return;
    rosterWork.reset();
    rosterThread.join();
    bucket.reset();
  }
  template <class F>
  void onRosterThread(F&& f) {
    if (bucket) asio::post(rosterIo, std::forward<F>(f));
  }
  static std::string rosterKey(const Key& key) {
    switch (key.kind) {
      case KeyKind::Voice: return "p." + Token(key.id) + ".v";
      case KeyKind::Mobile: return "p." + Token(key.id) + ".m";
      case KeyKind::Server: break;
    }
    return "s." + Token(key.id);
  }
  /// The page a roster key names; none for a game server's or anything else.
  static std::optional<Key> pageOfRosterKey(std::string_view k) {
    if (k.size() < 5 || k.substr(0, 2) != "p." || k[k.size() - 2] != '.') return std::nullopt;
    const char side = k.back();
    if (side != 'v' && side != 'm') return std::nullopt;
    auto uuid = Untoken(k.substr(2, k.size() - 4));
    if (!uuid) return std::nullopt;
    return Key{side == 'v' ? KeyKind::Voice : KeyKind::Mobile, std::move(*uuid)};
  }
  void rosterFailed(const errors::Error& err) {
    rosterErrors.Add();
    logger::Cluster.Warning("roster:", err);
  }
  void rosterPut(const Key& key) {
    if (auto err = bucket->Put(rosterKey(key), subjects.Node())) rosterFailed(err);
  }
  void rosterClear(const Key& key) {
    if (auto [cleared, err] = bucket->ClearIf(rosterKey(key), subjects.Node()); err) rosterFailed(err);
  }
  /// A peer went silent past dead_after: the first survivor to take its obituary clears its
  /// entries, and each page among them that nobody took since gets its notice.
  void writeObituary(const std::string& dead) {
    auto [won, err] = bucket->Create("obit." + dead, subjects.Node());
    if (err) return rosterFailed(err);
    if (!won) return;
    obituaries.Add();
    auto [entries, listErr] = bucket->Entries();
    if (listErr) return rosterFailed(listErr);
    std::size_t notices = 0;
    for (const auto& [k, holder] : entries) {
      if (holder != dead) continue;
      auto [cleared, clearErr] = bucket->ClearIf(k, dead);
      if (clearErr) rosterFailed(clearErr);
      if (!cleared) continue;  // taken by a node where the page came back
      if (auto page = pageOfRosterKey(k)) {
        hooks.lost(*page);
        ++notices;
      }
    }
    logger::Cluster.Info("obituary of", dead, "taken:", notices, "disconnection notices sent");
  }
  template <class F>
  void onLinkThread(F&& f) {
    asio::post(io(), std::forward<F>(f));
  }

  std::string subjectOf(const Key& key) const {
    switch (key.kind) {
      case KeyKind::Voice: return subjects.Page(key.id, PageSide::Voice);
      case KeyKind::Mobile: return subjects.Page(key.id, PageSide::Mobile);
      case KeyKind::Server: break;
    }
    return subjects.Server(key.id);
  }

  void drop(Drop reason) { dropped[static_cast<std::size_t>(reason)].Add(); }
  /// A publish the link refused: down, or past its bound of unsent bytes.
  void dropRefused() { drop(link->Up() ? Drop::LinkFull : Drop::LinkDown); }

  // ---- the key's subscription: frames, probes and claims for it
  /// What a message on key's subject may ask of this node (keyMessages.h).
  struct KeySink final : KeyMessageSink {
    Impl& n;
    const Key& key;
    KeySink(Impl& node, const Key& k) : n(node), key(k) {}
    void Deliver(Frame&& frame) override { n.deliver(key, std::move(frame)); }
    bool Holds() override { return n.hooks.holds(key); }
    void Answer(std::string_view reply, const std::string& answer) override {
      if (auto e = n.link->Publish(std::string(reply), answer)) logger::Cluster.Warning("probe answer:", e);
    }
    void Claimed(Stamp&& stamp) override {
      n.onLinkThread([&n = n, key = key, stamp = std::move(stamp)] { n.decideClaim(key, stamp); });
    }
  };
  void onKeyMessage(const Key& key, const LinkMessage& m) {
    KeySink sink(*this, key);
    if (auto err = HandleKeyMessage(m.data, m.reply, sink))
      undecodable.Note(key.kind == KeyKind::Server ? ArrivedOn::Server : ArrivedOn::Page, err);
  }

  void deliver(const Key& key, Frame&& frame) {
    framesIn.Add();
    switch (hooks.deliver(key, std::move(frame))) {
      case Delivery::NotHeld: drop(Drop::NotHeld); break;
      case Delivery::OverShare: drop(Drop::OverShare); break;
      case Delivery::Written:
      case Delivery::Failed: break;
    }
  }

  void decideClaim(const Key& key, const Stamp& stamp) {
    clock.Observe(stamp);
    auto it = held.find(key);
    if (it == held.end()) return;
    switch (Decide(it->second.stamp, stamp)) {
      case ClaimDecision::Ignore: return;
      case ClaimDecision::Reclaim:
        claimsWon.Add();
        claim(key, it->second.stamp);
        return;
      case ClaimDecision::Yield:
        claimsYielded.Add();
        logger::Cluster.Debug("yielded to", stamp.node);
        unsubscribe(it->second.sub);
        held.erase(it);
        hooks.yielded(key);
        return;
    }
  }

  void claim(const Key& key, const Stamp& stamp) {
    if (auto err = link->Publish(subjectOf(key), Encode(Claim{stamp}))) logger::Cluster.Info("claim:", err);
  }

  void unsubscribe(Link::SubscriptionId id) {
    if (auto err = link->Unsubscribe(id)) logger::Cluster.Warning("unsubscribe:", err);
  }

  void hold(const Key& key) {
    auto& entry = held[key];
    entry.stamp = clock.Now();
    if (entry.sub == 0) {
      auto [id, err] = link->Subscribe(subjectOf(key), [this, key](const LinkMessage& m) { onKeyMessage(key, m); });
      if (err) {
        logger::Cluster.Error("subscribe:", err);
        held.erase(key);
        return;
      }
      entry.sub = id;
    }
    claim(key, entry.stamp);
    onRosterThread([this, key] { rosterPut(key); });
  }

  void release(const Key& key) {
    auto it = held.find(key);
    if (it == held.end()) return;
    unsubscribe(it->second.sub);
    held.erase(it);
    onRosterThread([this, key] { rosterClear(key); });
  }

  // ---- the inbox: 503s, barriers, probe answers
  void onInbox(const LinkMessage& m) {
    auto item = subjects.ParseInbox(m.subject);
    if (!item) {
      undecodable.Note(ArrivedOn::Inbox, errors::Error("an inbox subject this node never uses"));
      return;
    }
    switch (item->kind) {
      case InboxKind::Bounce: {
        if (!m.noResponders) {
          // Nothing but the engine answers there: a node's crossing frames ask for no reply.
          undecodable.Note(ArrivedOn::Inbox, errors::Error("a message on a bounce subject that is no 503"));
          return;
        }
        noteResolved(item->seq);
        for (const auto& resolved : pending.Bounce(item->seq)) {
          if (resolved.owner == 0) unownedBounces.Add();
          hooks.resolved(resolved.owner, resolved.seq, Outcome::Bounced);
        }
        return;
      }
      case InboxKind::Answer: {
        Outcome outcome = Outcome::NotHeld;
        if (!m.noResponders) {
          auto [env, err] = Decode(m.data);
          if (!err && !std::holds_alternative<Held>(env) && !std::holds_alternative<NotHeld>(env))
            err = errors::Error("cluster envelope: no probe's answer on an answer's subject");
          if (err) undecodable.Note(ArrivedOn::Inbox, err);  // taken as "not held"
          if (!err && std::holds_alternative<Held>(env)) outcome = Outcome::Held;
        }
        auto resolved = pending.Answer(item->seq);
        if (resolved) hooks.resolved(resolved->owner, resolved->seq, outcome);
        return;
      }
      case InboxKind::Barrier: {
        const auto list = pending.BarrierArrived(item->seq);
        if (!list.empty()) hooks.delivered(list);
        onLinkThread([this] {
          barrierInFlight = false;
          nextBarrier();
        });
        return;
      }
    }
  }

  /// Samples one send in 64 for the time from publish to its outcome.
  void noteSent(std::uint64_t seq) {
    if (seq % 64 != 0) return;
    std::lock_guard lock(sentAtMu);
    sentAt[seq] = Clock::now();
  }
  void noteResolved(std::uint64_t seq) {
    if (seq % 64 != 0) return;
    std::lock_guard lock(sentAtMu);
    auto it = sentAt.find(seq);
    if (it == sentAt.end()) return;
    resolveSeconds.Observe(std::chrono::duration<double>(Clock::now() - it->second).count());
    sentAt.erase(it);
  }
  /// A barrier resolves every sampled send published before it.
  void noteBarrier() {
    std::lock_guard lock(sentAtMu);
    const auto now = Clock::now();
    for (auto& [seq, at] : sentAt) resolveSeconds.Observe(std::chrono::duration<double>(now - at).count());
    sentAt.clear();
  }

  // ---- barriers: at most one in flight
  void wantBarrier() {
    if (!barrierWanted.exchange(true)) onLinkThread([this] { armBarrier(); });
  }
  void armBarrier() {
    if (barrierInFlight) return;
    barrierTimer->expires_after(millis(settings.barrierInterval));
    barrierTimer->async_wait([this](boost::system::error_code ec) {
      if (!ec) publishBarrier();
    });
  }
  void publishBarrier() {
    if (barrierInFlight) return;
    barrierUrged = false;
    const std::uint64_t mark = pending.BarrierMark();
    noteBarrier();
    if (link->Publish(subjects.Barrier(mark), {})) {
      // The link is down: what is open was lost with it or is resolved at the reconnect.
      barrierWanted.store(false);
      return;
    }
    barrierInFlight = true;
  }
  void nextBarrier() {
    if (pending.Unresolved() == 0) {
      barrierWanted.store(false);
      // A send that opened meanwhile saw the flag still up and asked for nothing.
      if (pending.Unresolved() == 0 || barrierWanted.exchange(true)) return;
    }
    if (barrierUrged) {
      barrierTimer->cancel();
      publishBarrier();
    } else {
      armBarrier();
    }
  }

  errors::Result<std::uint64_t> send(std::uint64_t owner, const Key& dest, const Frame& frame, bool mayWaitForPass);

  void urgeBarrier() {
    barrierUrged = true;
    if (barrierInFlight || pending.Unresolved() == 0) return;
    barrierTimer->cancel();
    publishBarrier();
  }

  /// On the link thread: one I/O thread's sends of one pass. The sends for one key go in one
  /// engine message, in their order, up to batchBytes of frames; messages for different keys
  /// leave in the order of each one's first send. The reply subject is the first send's: the
  /// message's 503 bounces every send in it.
  void publishBatch(const std::string& bytes, const std::vector<PassBatch::Item>& items, bool urge) {
    // Each message: the items it carries, by index into items.
    std::vector<std::vector<std::size_t>> messages;
    std::unordered_map<std::string_view, std::pair<std::size_t, std::size_t>> open;  // subject -> message, bytes
    messages.reserve(items.size());
    // A batch never passes the engine's max_payload, which a lone frame fits (readiness checks it).
    const auto payloadLimit = static_cast<std::size_t>(std::clamp<std::int64_t>(link->MaxPayload(), 0, batchBytes));
    for (std::size_t i = 0; i < items.size(); ++i) {
      // In a batch, a frame's head is its logger id and length: 3 bytes more than in its own envelope.
      const std::size_t size = items[i].payloadLen + 3;
      auto [it, fresh] = open.try_emplace(items[i].Subject(bytes), messages.size(), 1 + size);
      if (!fresh && it->second.second + size <= payloadLimit) {
        messages[it->second.first].push_back(i);
        it->second.second += size;
        continue;
      }
      it->second = {messages.size(), 1 + size};
      messages.push_back({i});
    }
    bool published = false;
    for (const auto& message : messages) published = publishMessage(bytes, items, message) || published;
    // As wantBarrier does, without its post: this is the link thread. The timer is armed once
    // per round, never pushed back by later batches.
    if (published && !barrierWanted.exchange(true)) armBarrier();
    if (urge) urgeBarrier();
  }

  /// Publishes the items of one engine message: a lone frame as it was enveloped, several as a
  /// batch. Says whether it went out.
  bool publishMessage(const std::string& bytes, const std::vector<PassBatch::Item>& items,
                      const std::vector<std::size_t>& message) {
    const PassBatch::Item& lead = items[message.front()];
    std::string_view payload = lead.Envelope(bytes);
    if (message.size() > 1) {
      batchPayload.assign(1, 'B');
      for (const std::size_t i : message)
        AppendBatchedFrame(items[i].logger, items[i].Envelope(bytes).substr(2), batchPayload);  // past 'F' and the logger
      payload = batchPayload;
    }
    if (auto err = link->PublishViews(lead.Subject(bytes), payload, lead.Reply(bytes))) {
      for (const std::size_t i : message) {
        const PassBatch::Item& item = items[i];
        pending.Cancel(item.seq);
        dropRefused();
        // The line the sender's node writes for a failed write, as when the link refuses at once.
        LoggerOf(item.logger).Warning("write:", err);
        if (item.owner != 0) hooks.resolved(item.owner, item.seq, Outcome::Lost);
      }
      return false;
    }
    for (const std::size_t i : message) {
      pending.Published(items[i].seq, i == message.front() ? 0 : lead.seq);
      framesOut.Add();
    }
    if (message.size() > 1) batchesOut.Add();
    return true;
  }

  /// The end-of-pass hook of every I/O thread: the pass's sends go to the link thread.
  static void endOfPass() {
    PassBatch& batch = passBatch();
    batch.active = true;
    if ((batch.items.empty() && !batch.urge) || running == nullptr) return;
    asio::post(running->io(), [impl = running, bytes = std::move(batch.bytes), items = std::move(batch.items),
                               urge = batch.urge] { impl->publishBatch(bytes, items, urge); });
    batch.bytes = {};
    batch.items = {};
    batch.urge = false;
  }
  static inline Impl* running = nullptr;  ///< the process's node, for the hook

  // ---- the link's events, each posted to the link thread
  void linkDown() {
    logger::Cluster.Warning("link down");
    // Sends in flight are lost with the link, or bounce once it is back: none waits for an
    // outcome that may never come.
    const auto list = pending.BarrierArrived(pending.BarrierMark());
    if (!list.empty()) hooks.delivered(list);
    barrierInFlight = false;
    fenceTimer->expires_after(millis(settings.fenceAfter));
    fenceTimer->async_wait([this](boost::system::error_code ec) {
      if (ec || link->Up() || fenced.load()) return;
      fenced.store(true);
      logger::Cluster.Error("fenced: the link has been down for", seconds(settings.fenceAfter),
                            "s: closing every connection");
      hooks.fenceChanged(true);
    });
  }
  void linkBack() {
    reconnects.Add();
    fenceTimer->cancel();
    logger::Cluster.Info("link up");
    if (fenced.exchange(false)) {
      logger::Cluster.Info("unfenced: serving again");
      hooks.fenceChanged(false);
    }
    // Claims made while the link was away never left: every key held is claimed again, and
    // written again in the roster.
    for (auto& [key, entry] : held) {
      entry.stamp = clock.Now();
      claim(key, entry.stamp);
      onRosterThread([this, key = key] { rosterPut(key); });
    }
    if (pending.Unresolved() > 0) wantBarrier();
  }

  // ---- heartbeats
  void beat() {
    const auto now = Clock::now();
    const auto gap = now - lastBeat;
    if (lastBeat != Clock::time_point{} && gap > millis(settings.deadAfter)) {
      wokeFromStop(gap, now);
    } else {
      buryTheSilent(now);
    }
    lastBeat = now;
    (void)link->Publish(subjects.Heartbeat(subjects.Node()), Encode(Claim{clock.Now()}));
    heartbeatTimer->expires_after(millis(settings.heartbeat));
    heartbeatTimer->async_wait([this](boost::system::error_code ec) {
      if (!ec) beat();
    });
  }
  /// The process was stopped past the time the others wait before speaking for it. If it has
  /// peers, one of them has sent its pages' notices: its keys are let go silently (as a yield:
  /// their closes send nothing more), its obituary is taken back so that a later death of this
  /// node is announced again, and the peers, whose heartbeats it missed while it slept, get a
  /// fresh dead_after rather than being buried by a node that was not listening. Either way none
  /// of its connections goes on as if nothing had happened.
  void wokeFromStop(Clock::duration gap, Clock::time_point now) {
    logger::Cluster.Error("this node was stopped for", seconds(std::chrono::duration<double>(gap).count()),
                          "s: closing every connection");
    bool hadPeers = false;
    {
      std::lock_guard lock(peersMu);
      hadPeers = !peers.empty();
      for (auto& [name, at] : peers) at = now;
    }
    if (hadPeers) {
      for (auto& [key, entry] : held) {
        unsubscribe(entry.sub);
        hooks.yielded(key);
      }
      held.clear();
      onRosterThread([this] {
        if (auto err = bucket->Remove("obit." + subjects.Node())) rosterFailed(err);
      });
    }
    hooks.fenceChanged(true);
    if (!fenced.load()) hooks.fenceChanged(false);
  }

  void onHeartbeat(const LinkMessage& m) {
    auto [env, err] = Decode(m.data);
    auto* c = std::get_if<Claim>(&env);
    if (!err && c == nullptr) err = errors::Error("cluster envelope: a heartbeat without a stamp");
    if (err) {
      undecodable.Note(ArrivedOn::Heartbeat, err);
      return;
    }
    if (c->stamp.node == subjects.Node()) return;
    const std::int64_t skew = clock.Observe(c->stamp);
    std::int64_t seen = largestSkewMs.load();
    while (std::abs(skew) > seen && !largestSkewMs.compare_exchange_weak(seen, std::abs(skew))) {
    }
    std::lock_guard lock(peersMu);
    peers[c->stamp.node] = Clock::now();
  }
  void onBye(const LinkMessage& m) {
    // <prefix>.n.<node>.bye: the node is going; it no longer counts as alive.
    std::string_view s = m.subject;
    s.remove_suffix(4);
    const auto dot = s.rfind('.');
    std::lock_guard lock(peersMu);
    peers.erase(std::string(s.substr(dot + 1)));
  }
  /// Peers whose heartbeat stopped more than dead_after ago are gone for good: their names never
  /// come back (each start has a new suffix).
  void buryTheSilent(Clock::time_point now) {
    std::vector<std::string> dead;
    {
      std::lock_guard lock(peersMu);
      for (auto it = peers.begin(); it != peers.end();) {
        if (now - it->second <= millis(settings.deadAfter)) {
          ++it;
          continue;
        }
        dead.push_back(it->first);
        it = peers.erase(it);
      }
    }
    for (auto& name : dead) {
      logger::Cluster.Warning("peer gone:", name);
      onRosterThread([this, name] { writeObituary(name); });
    }
  }
  std::size_t nodesAlive() const {
    const auto now = Clock::now();
    std::lock_guard lock(peersMu);
    std::size_t alive = 1;
    for (const auto& [name, at] : peers)
      if (now - at < millis(settings.deadAfter)) ++alive;
    return alive;
  }
};

errors::Result<std::unique_ptr<Node>> Node::Start(const Settings& settings, const std::string& host, NodeHooks hooks) {
  const std::string name = NodeName(settings.nodeName.empty() ? host : settings.nodeName, bootSuffix());
  auto impl = std::make_unique<Impl>(settings, std::move(hooks), name);
  Impl* self = impl.get();
  LinkOptions options;
  options.urls = Settings::ParseUrls(settings.natsUrls);
  options.name = name;
  auto [security, securityErr] = ReadLinkSecurity(settings);
  if (securityErr) return {nullptr, securityErr};
  options.security = std::move(security);
  options.inboxPrefix = self->subjects.LibraryInboxPrefix();
  options.deliveryThreads = settings.deliveryThreads;
  options.ping = millis(settings.linkPing);
  options.maxBufferedBytes = settings.maxLinkBufferBytes;
  LinkEvents events;
  events.disconnected = [self] { self->onLinkThread([self] { self->linkDown(); }); };
  events.reconnected = [self] { self->onLinkThread([self] { self->linkBack(); }); };
  events.asyncError = [self](std::string text) {
    self->drop(Drop::SlowConsumer);
    logger::Cluster.Warning("engine:", text);
  };
  auto [link, err] = Link::Connect(options, std::move(events));
  if (err) return {nullptr, err};
  self->link = std::move(link);
  auto& io = self->io();
  self->fenceTimer = std::make_unique<asio::steady_timer>(io);
  self->heartbeatTimer = std::make_unique<asio::steady_timer>(io);
  self->barrierTimer = std::make_unique<asio::steady_timer>(io);

  const struct {
    std::string subject;
    Link::Handler handler;
  } subscriptions[] = {
      {self->subjects.Inbox(), [self](const LinkMessage& m) { self->onInbox(m); }},
      {self->subjects.AllHeartbeats(), [self](const LinkMessage& m) { self->onHeartbeat(m); }},
      {settings.subjectPrefix + ".n.*.bye", [self](const LinkMessage& m) { self->onBye(m); }},
  };
  for (const auto& s : subscriptions) {
    if (auto [id, subErr] = self->link->Subscribe(s.subject, s.handler); subErr) return {nullptr, subErr};
  }
  if (settings.roster) self->startRoster();
  // Before the I/O threads run: their sends are batched per pass from their first pass on.
  Impl::running = self;
  static const bool hookAdded = (executors::AddEndOfPassHook(&Impl::endOfPass), true);
  (void)hookAdded;
  asio::post(io, [self] { self->beat(); });
  logger::Cluster.Info("joined as", name);
  return {std::unique_ptr<Node>(new Node(std::move(impl))), errors::Error()};
}

Node::Node(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Node::~Node() {
  // The timers belong to the link thread: cancelled there, and the link's destructor joins it.
  asio::post(impl_->io(), [impl = impl_.get()] {
    impl->fenceTimer->cancel();
    impl->heartbeatTimer->cancel();
    impl->barrierTimer->cancel();
  });
  impl_->stopRoster();
  impl_->link.reset();
}

void Node::Hold(const Key& key) {
  impl_->onLinkThread([impl = impl_.get(), key] { impl->hold(key); });
}

void Node::Release(const Key& key) {
  impl_->onLinkThread([impl = impl_.get(), key] { impl->release(key); });
}

errors::Result<std::uint64_t> Node::Send(std::uint64_t owner, const Key& dest, const Frame& frame) {
  return impl_->send(owner, dest, frame, true);
}

errors::Result<std::uint64_t> Node::Impl::send(std::uint64_t owner, const Key& dest, const Frame& frame,
                                               bool mayWaitForPass) {
  Impl& n = *this;
  if (!n.link->Up()) {
    n.drop(Drop::LinkDown);
    return {0, errors::Error(errors::Kind::ConnectionClosed, "cluster link: down, frame not sent")};
  }
  auto seq = n.pending.Open(owner, SlotKind::Send);
  if (!seq) {
    n.drop(Drop::LinkFull);
    return {0, errors::Error(errors::Kind::QueueFull, "cluster link: too many crossing frames without an outcome")};
  }
  n.noteSent(*seq);
  SendBuffers& buffers = sendBuffers();
  n.subjectOf(dest, buffers.subject);
  n.bounceOf(*seq, buffers.reply);
  if (PassBatch& batch = passBatch(); batch.active && mayWaitForPass) {
    // The envelope goes straight into the batch: the message is copied once.
    const std::size_t at = batch.bytes.size();
    for (const std::string* piece : {&buffers.subject, &buffers.reply}) {
      batch.bytes += *piece;
      batch.bytes.push_back('\0');
    }
    appendFrameEnvelope(frame, batch.bytes);
    batch.bytes.push_back('\0');
    batch.items.push_back({at, buffers.subject.size(), buffers.reply.size(), 2 + frame.message.size(), owner, *seq,
                           frame.logger});
    return {*seq, errors::Error()};
  }
  buffers.envelope.clear();
  appendFrameEnvelope(frame, buffers.envelope);
  auto err = n.link->Publish(buffers.subject, buffers.envelope, buffers.reply);
  trim(buffers.envelope);
  if (err) {
    n.pending.Cancel(*seq);
    n.dropRefused();
    return {0, err};
  }
  n.pending.Published(*seq);
  n.framesOut.Add();
  n.wantBarrier();
  return {*seq, errors::Error()};
}

errors::Error Node::SendUnowned(const Key& dest, const Frame& frame) {
  // At once, not at the end of the pass: the restart route answers 200 once its order is with
  // the engine, and an order sent next through another node must not overtake it.
  auto [seq, err] = impl_->send(0, dest, frame, false);
  return err;
}

errors::Result<std::uint64_t> Node::Probe(std::uint64_t owner, const Key& dest) {
  Impl& n = *impl_;
  auto seq = n.pending.Open(owner, SlotKind::Probe);
  if (!seq)
    return {0, errors::Error(errors::Kind::QueueFull, "cluster link: too many crossing frames without an outcome")};
  if (auto err = n.link->Publish(n.subjectOf(dest), Encode(cluster::Probe{}), n.subjects.Answer(*seq))) {
    n.pending.Cancel(*seq);
    return {0, err};
  }
  return {*seq, errors::Error()};
}

bool Node::GiveUp(std::uint64_t seq) { return impl_->pending.Answer(seq).has_value(); }

void Node::UrgeBarrier() {
  if (PassBatch& batch = passBatch(); batch.active) {
    // The sends it waits for may still be in this pass's batch: the barrier goes after them.
    batch.urge = true;
    return;
  }
  impl_->onLinkThread([impl = impl_.get()] { impl->urgeBarrier(); });
}

void Node::SayBye() { (void)impl_->link->Publish(impl_->subjects.Bye(impl_->subjects.Node()), {}); }

bool Node::Fenced() const { return impl_->fenced.load(); }
bool Node::LinkUp() const { return impl_->link->Up(); }
const std::string& Node::Name() const { return impl_->subjects.Node(); }
std::chrono::milliseconds Node::ProbeTimeout() const { return millis(impl_->settings.probeTimeout); }
std::int64_t Node::MaxPayload() const { return impl_->link->MaxPayload(); }
std::int64_t Node::Buffered() const { return impl_->link->Buffered(); }
bool Node::Fits(std::size_t messageBytes) const {
  // The envelope's two bytes, and room for the subjects and the protocol line.
  return static_cast<std::int64_t>(messageBytes) + 64 <= MaxPayload();
}

void Node::WriteMetrics(std::string& out) const {
  const Impl& n = *impl_;
  auto gauge = [&](const char* name, const char* help, double v) {
    metrics::WriteFamily(out, name, "gauge", help);
    metrics::WriteSample(out, name, {}, v);
  };
  auto counter = [&](const char* name, const char* help, const metrics::Counter& c) {
    metrics::WriteFamily(out, name, "counter", help);
    metrics::WriteSample(out, name, {}, static_cast<double>(c.Value()));
  };
  gauge("relay_cluster_link_up", "Whether the link to the engine is connected.", n.link->Up() ? 1 : 0);
  gauge("relay_cluster_fenced", "Whether the node refuses service, its link having been down too long.",
        n.fenced.load() ? 1 : 0);
  counter("relay_cluster_link_reconnects_total", "Times the link came back after a drop.", n.reconnects);
  gauge("relay_cluster_nodes_alive", "Nodes whose heartbeat arrived lately, this one included.",
        static_cast<double>(n.nodesAlive()));
  metrics::WriteFamily(out, "relay_cluster_frames_total", "counter", "Frames that crossed to or from other nodes.");
  metrics::WriteSample(out, "relay_cluster_frames_total", {{"dir", "out"}}, static_cast<double>(n.framesOut.Value()));
  metrics::WriteSample(out, "relay_cluster_frames_total", {{"dir", "in"}}, static_cast<double>(n.framesIn.Value()));
  counter("relay_cluster_batches_total", "Engine messages that carried several crossing frames for one destination.",
          n.batchesOut);
  metrics::WriteFamily(out, "relay_cluster_dropped_total", "counter", "Crossing frames dropped, by reason.");
  for (std::size_t i = 0; i < std::size(dropReasons); ++i)
    metrics::WriteSample(out, "relay_cluster_dropped_total", {{"reason", dropReasons[i]}},
                         static_cast<double>(n.dropped[i].Value()));
  gauge("relay_cluster_unresolved", "Crossing sends and probes waiting for their outcome.",
        static_cast<double>(n.pending.Unresolved()));
  metrics::WriteFamily(out, "relay_cluster_resolve_seconds", "histogram",
                       "Time from a crossing send to its 503 or to the barrier that showed it delivered (sampled).");
  metrics::WriteHistogram(out, "relay_cluster_resolve_seconds", {}, n.resolveSeconds);
  gauge("relay_cluster_link_buffered_bytes", "Bytes published and not yet written to the engine.",
        static_cast<double>(n.link->Buffered()));
  metrics::WriteFamily(out, "relay_cluster_claims_total", "counter",
                       "Claims on a key held here: won (ours was newer) or yielded.");
  metrics::WriteSample(out, "relay_cluster_claims_total", {{"outcome", "won"}}, static_cast<double>(n.claimsWon.Value()));
  metrics::WriteSample(out, "relay_cluster_claims_total", {{"outcome", "yielded"}},
                       static_cast<double>(n.claimsYielded.Value()));
  gauge("relay_cluster_clock_skew_seconds", "The largest clock offset seen in a peer's heartbeat.",
        static_cast<double>(n.largestSkewMs.load()) / 1000.0);
  counter("relay_cluster_roster_errors_total", "Roster reads and writes that failed.", n.rosterErrors);
  counter("relay_cluster_obituaries_total", "Obituaries of dead nodes this node took.", n.obituaries);
  counter("relay_cluster_unowned_bounces_total", "The backend's own crossing notices that found nobody.",
          n.unownedBounces);
  n.undecodable.WriteMetrics(out);
}

}  // namespace cluster
