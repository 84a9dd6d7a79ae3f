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
#include <cmath>
#include <cstdio>
#include <mutex>
#include <random>
#include <unordered_map>

#include <boost/asio/executor_work_guard.hpp>

#include <optional>
#include <thread>

#include "modules/cluster/BarrierSchedule.h"
#include "modules/cluster/Bucket.h"
#include "modules/cluster/HybridClock.h"
#include "modules/cluster/Link.h"
#include "modules/cluster/LinkHealth.h"
#include "modules/cluster/PassBatch.h"
#include "modules/cluster/Roster.h"
#include "modules/cluster/Undecodable.h"
#include "modules/cluster/WakeCheck.h"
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
enum class Drop : std::size_t { LinkDown, LinkFull, NotHeld, SlowConsumer, OverShare, Woken };
const char* dropReasons[] = {"link_down", "link_full", "not_held", "slow_consumer", "over_share", "woken"};

}  // namespace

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
  std::unique_ptr<asio::steady_timer> healthTimer, heartbeatTimer, barrierTimer;
  Clock::time_point lastTick = Clock::now();  ///< the health timer's last run
  BarrierSchedule barriers;
  LinkHealth health;

  // ---- any thread
  std::atomic<bool> fenced{false};  ///< health's fence, for the other threads
  /// The engine has been quiet for a quarter of fence_after or more (health's Silent, Down or
  /// Fenced), for the other threads: what another node published meanwhile may not have come.
  std::atomic<bool> inDoubt{false};
  std::atomic<bool> closing{false};  ///< the node is being destroyed: the link's last events change nothing
  WakeCheck wake;
  /// A send published off the link thread has posted its event there, not yet handled: the
  /// sends published meanwhile need no post of their own.
  std::atomic<bool> sendEventPosted{false};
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
      : settings(s), hooks(std::move(h)), subjects(s.SubjectPrefix, node), clock(node),
        pending(static_cast<std::size_t>(s.MaxUnresolved)), barriers(overdueTicks(s.BarrierInterval)),
        health(millis(s.FenceAfter), healthTick(s), Clock::now()), wake(sleepGap(s), wakeSettle, Clock::now()) {
    voiceCut = SubjectCut::Of([this](std::string_view id) { return subjects.Page(id, PageSide::Voice); });
    mobileCut = SubjectCut::Of([this](std::string_view id) { return subjects.Page(id, PageSide::Mobile); });
    serverCut = SubjectCut::Of([this](std::string_view id) { return subjects.Server(id); });
    bounceHead = subjects.Bounce(0);
    bounceHead.pop_back();
  }

  /// How often the link thread looks at the engine's health: a fence comes at most this late.
  static Clock::duration healthTick(const Settings& s) {
    return std::min<Clock::duration>(std::chrono::milliseconds(100), millis(s.FenceAfter) / 4);
  }
  /// A silence of the process after which its peers may have given it up: dead_after since its
  /// last heartbeat, which went out up to one heartbeat before it fell silent.
  static Clock::duration sleepGap(const Settings& s) { return millis(s.DeadAfter - s.Heartbeat); }
  /// After a woken node's handling, how long it still refuses new connections: what queued in
  /// its listeners through the sleep is accepted and read within milliseconds of the wake (each
  /// request is in its socket already), so a second covers it with a wide margin, and it is short
  /// against the balancer's health checks, which take the node out meanwhile (/readyz 503).
  static constexpr Clock::duration wakeSettle = std::chrono::seconds(1);
  /// A barrier not back after a second (and at least four intervals) was lost.
  static unsigned overdueTicks(double interval) {
    return static_cast<unsigned>(std::max(4.0, std::ceil(1.0 / interval)));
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

  // ---- the roster (Roster.cpp): which node holds each key, kept in the engine's bucket so that
  // the pages of a node that dies get their disconnection notices from a survivor, and each
  // page's notice goes once. Every call waits for the engine, so they run on a thread of their
  // own, in the order they were asked for; what could not be done is tried again there.
  std::unique_ptr<Bucket> bucket;
  std::unique_ptr<Roster> roster;
  asio::io_context rosterIo{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> rosterWork;
  std::thread rosterThread;
  std::unique_ptr<asio::steady_timer> rosterRetry;  ///< the roster thread's
  bool rosterRetrying = false;                      ///< the roster thread's
  static constexpr auto rosterRetryAfter = std::chrono::seconds(1);
  /// While owed notices wait for their game server: it comes back within a second or two of the
  /// node serving again, and each round asks the engine once whether it is there.
  static constexpr auto noticeRetryAfter = std::chrono::milliseconds(250);
  /// How long the roster thread waits for the answer whether the notices' game server is there.
  static constexpr auto noticeAskBound = std::chrono::milliseconds(500);

  asio::io_context& io() { return link->Context(); }

  void startRoster() {
    const std::string name = settings.SubjectPrefix + "-roster";
    auto [opened, err] = Bucket::Open(*link, name, settings.RosterReplicas);
    if (err) {
      rosterErrors.Add();
      logger::Cluster.Error("roster off:", err);
      return;
    }
    if (opened->Adopted())
      logger::Cluster.Warning("roster: the bucket", name,
                              "was made before with other settings and is kept as it is (a bucket in memory "
                              "does not outlive a restart of the engine)");
    bucket = std::move(opened);
    Roster::Hooks rosterHooks{
        [this] { return link->Up(); },
        [this](const std::string& node) { return peerAlive(node); },
        [this](const Key& page) { hooks.lost(page); },
        [this](const std::string& what) {
          rosterErrors.Add();
          logger::Cluster.Warning("roster:", what);
        },
        [this](const std::string& dead, std::size_t notices) {
          obituaries.Add();
          logger::Cluster.Info("obituary of", dead, "taken:", notices, "disconnection notices sent");
        },
        [this] { return noticeHeard(); },
        [] { return Clock::now(); },
        [this] { return clock.Now(); }};
    roster = std::make_unique<Roster>(*bucket, subjects.Node(), std::move(rosterHooks));
    rosterRetry = std::make_unique<asio::steady_timer>(rosterIo);
    rosterWork.emplace(rosterIo.get_executor());
    rosterThread = std::thread([this] { RunReportingFaults(rosterIo, "roster"); });
  }
  void stopRoster() {
    if (!rosterThread.joinable()) return;
    asio::post(rosterIo, [this] { rosterRetry->cancel(); });
    rosterWork.reset();
    rosterThread.join();
    roster.reset();
    bucket.reset();
  }
  /// Runs work on the roster thread, then tries again, a second later, whatever is left.
  template <class F>
  void onRosterThread(F&& work) {
    if (!roster) return;
    asio::post(rosterIo, [this, work = std::forward<F>(work)]() mutable {
      work();
      retryRosterLater();
    });
  }
  /// The roster thread: a retry once a second while something is left and the link is up.
  void retryRosterLater() {
    if (rosterRetrying || roster->Unsettled() == 0) return;
    rosterRetrying = true;
    rosterRetry->expires_after(roster->NoticesWaiting() ? Clock::duration(noticeRetryAfter)
                                                        : Clock::duration(rosterRetryAfter));
    rosterRetry->async_wait([this](boost::system::error_code ec) {
      rosterRetrying = false;
      if (ec) return;
      roster->Settle();
      retryRosterLater();
    });
  }
  /// The roster thread: whether the game server that notices go to is registered, here or on a
  /// node that says so when asked.
  bool noticeHeard() {
    if (hooks.holds(hooks.noticesTo)) return true;
    const auto answer = link->Ask(subjectOf(hooks.noticesTo), Encode(cluster::Probe{}), noticeAskBound);
    if (!answer) return false;
    auto [env, err] = Decode(*answer);
    return !err && std::holds_alternative<Held>(env);
  }
  bool peerAlive(const std::string& node) const {
    const auto now = Clock::now();
    std::lock_guard lock(peersMu);
    auto it = peers.find(node);
    return it != peers.end() && now - it->second < millis(settings.DeadAfter);
  }

  // ---- notices owed with the roster off: the link thread's, sent once the node serves again
  std::vector<Key> owedHere;
  /// The link thread: a page's notice could not go (the link down, the node fenced or woken).
  void owe(const Key& page) {
    if (roster) {
      onRosterThread([this, page] { roster->Owe(page); });
      return;
    }
    if (held.contains(page) || std::find(owedHere.begin(), owedHere.end(), page) != owedHere.end()) return;
    owedHere.push_back(page);
  }
  /// The link thread, when the node serves again: with the roster off, the notices owed go now.
  void sendOwed() {
    if (owedHere.empty() || !serving()) return;
    for (const Key& page : std::exchange(owedHere, {}))
      if (!held.contains(page)) hooks.lost(page);
  }
  /// Whether the node may attach what connects: neither fenced nor just woken (both close every
  /// connection). awake() starts a wake's handling when it is the first to see the gap.
  bool attaches() { return !fenced.load() && awake() && wake.Settled(Clock::now()); }
  bool serving() { return link->Up() && attaches(); }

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

  void drop(Drop reason, std::size_t frames = 1) { dropped[static_cast<std::size_t>(reason)].Add(frames); }
  /// Why the link refused a publish: down (the client may know before up does), or past its
  /// bound of unsent bytes; any other failure by whether the link is up.
  Drop refusal(const errors::Error& err) const {
    if (err.GetKind() == errors::Kind::ConnectionClosed) return Drop::LinkDown;
    if (err.GetKind() == errors::Kind::QueueFull) return Drop::LinkFull;
    return link->Up() ? Drop::LinkFull : Drop::LinkDown;
  }

  // ---- the key's subscription: frames, probes and claims for it
  /// What a message on key's subject may ask of this node (keyMessages.h).
  struct KeySink final : KeyMessageSink {
    Impl& n;
    const Key& key;
    KeySink(Impl& node, const Key& k) : n(node), key(k) {}
    bool MayDeliver(std::size_t frames) override {
      if (n.awake()) return true;
      n.drop(Drop::Woken, frames);
      return false;
    }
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
        // No longer ours to keep in the roster (the newer holder's entry stays as it is).
        onRosterThread([this, key] { roster->Release(key, false); });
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
    onRosterThread([this, key, stamp = entry.stamp] { roster->Hold(key, stamp); });
  }

  /// owed: the page's notice could not go at its release; it goes once the roster says it may.
  void release(const Key& key, bool owed) {
    auto it = held.find(key);
    if (it == held.end()) {
      if (owed) owe(key);
      return;
    }
    unsubscribe(it->second.sub);
    held.erase(it);
    if (roster)
      onRosterThread([this, key, owed] { roster->Release(key, owed); });
    else if (owed)
      owe(key);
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
        onLinkThread([this, mark = item->seq] { act(barriers.Arrived(mark, sendsOpen())); });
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

  // ---- barriers: when they go is the schedule's (BarrierSchedule), carried out here
  bool sendsOpen() const { return pending.AwaitingBarrier() > 0; }
  /// Any thread, after a send published there: the schedule hears of it on the link thread.
  void wantBarrier() {
    if (sendEventPosted.exchange(true)) return;
    onLinkThread([this] {
      sendEventPosted.store(false);  // before the look: a send published from now on posts again
      act(barriers.SendPublished(sendsOpen()));
    });
  }
  /// The link thread: does what the schedule answered.
  void act(BarrierSchedule::Do what) {
    if (closing.load()) return;  // the timers are gone
    switch (what) {
      case BarrierSchedule::Do::Nothing: return;
      case BarrierSchedule::Do::ArmTimer:
        barrierTimer->expires_after(millis(settings.BarrierInterval));
        barrierTimer->async_wait([this](boost::system::error_code ec) {
          if (!ec) act(barriers.TimerFired(sendsOpen()));
        });
        return;
      case BarrierSchedule::Do::PublishNow: {
        const std::uint64_t mark = pending.BarrierMark();
        noteBarrier();
        act(link->Publish(subjects.Barrier(mark), {}) ? barriers.Refused() : barriers.Published(mark));
        return;
      }
    }
  }

  errors::Result<std::uint64_t> send(std::uint64_t owner, const Key& dest, const Frame& frame, bool mayWaitForPass,
                                     const Key* noticeFor = nullptr);

  void urgeBarrier() { act(barriers.OutputUrged(sendsOpen())); }

  /// On the link thread: one I/O thread's sends of one pass, grouped into engine messages
  /// (PassBatch::Messages). A batch's reply subject is its first send's: the message's 503
  /// bounces every send in it.
  void publishBatch(const std::string& bytes, const std::vector<PassBatch::Item>& items, bool urge) {
    if (!awake()) {
      // Routed before the process slept: sent now, it would come seconds late.
      const errors::Error err(errors::Kind::ConnectionClosed, "cluster: this node was stopped, frame not sent");
      for (const auto& item : items) {
        if (item.kind != PassBatch::Kind::Probe) {
          refused(item, err, Drop::Woken);
        } else if (pending.Answer(item.seq)) {
          hooks.resolved(item.owner, item.seq, Outcome::NotHeld);
        }
      }
      return;
    }
    // A batch never passes the engine's max_payload, which a lone frame fits (readiness checks it).
    const auto messages = PassBatch::Messages(
        bytes, items, static_cast<std::size_t>(std::clamp<std::int64_t>(link->MaxPayload(), 0, batchBytes)));
    bool published = false;
    for (const auto& message : messages) published = publishMessage(bytes, items, message) || published;
    if (published) act(barriers.SendPublished(sendsOpen()));
    if (urge) urgeBarrier();
  }

  /// Publishes the items of one engine message: a lone item as it was made, several frames as a
  /// batch. Says whether a send went out (a probe is none).
  bool publishMessage(const std::string& bytes, const std::vector<PassBatch::Item>& items,
                      const std::vector<std::size_t>& message) {
    const PassBatch::Item& lead = items[message.front()];
    std::string_view payload = lead.Payload(bytes);
    if (message.size() > 1) {
      batchPayload.assign(1, 'B');
      for (const std::size_t i : message)
        AppendBatchedFrame(items[i].logger, items[i].Payload(bytes).substr(2), batchPayload);  // past 'F' and the logger
      payload = batchPayload;
    }
    const auto err = link->PublishViews(lead.Subject(bytes), payload, lead.Reply(bytes));
    if (lead.kind == PassBatch::Kind::Probe) {
      if (!err) return false;
      // Nobody can be asked: nobody there holds it, as far as this node can tell.
      if (pending.Answer(lead.seq)) hooks.resolved(lead.owner, lead.seq, Outcome::NotHeld);
      return false;
    }
    if (err) {
      for (const std::size_t i : message) refused(items[i], err, refusal(err));
      return false;
    }
    for (const std::size_t i : message) {
      pending.Published(items[i].seq, i == message.front() ? 0 : lead.seq);
      framesOut.Add();
    }
    if (message.size() > 1) batchesOut.Add();
    return true;
  }
  /// A send of a pass that did not go: the link refused it (down, or past its bound of unsent
  /// bytes), or the node has just woken; `why` is counted.
  void refused(const PassBatch::Item& item, const errors::Error& err, Drop why) {
    pending.Cancel(item.seq);
    drop(why);
    if (item.kind == PassBatch::Kind::Notice) return owe(item.page);
    // The line the sender's node writes for a failed write, as when the link refuses at once.
    LoggerOf(item.logger).Warning("write:", err);
    if (item.owner != 0) hooks.resolved(item.owner, item.seq, Outcome::Lost);
  }

  /// The end-of-pass hook of every I/O thread: the pass's sends go to the link thread.
  static void endOfPass() {
    PassBatch& batch = passBatch();
    batch.active = true;
    Impl* impl = running.load(std::memory_order_acquire);
    if ((batch.Empty() && !batch.urge) || impl == nullptr) return;
    asio::post(impl->io(), [impl, bytes = batch.TakeBytes(), items = batch.TakeItems(), urge = batch.urge] {
      impl->publishBatch(bytes, items, urge);
    });
    batch.urge = false;
  }
  static inline std::atomic<Impl*> running{nullptr};  ///< the process's node, for the hook

  // ---- the link's health (LinkHealth): its events and the timer's ticks, on the link thread
  void linkDown() {
    logger::Cluster.Warning("link down");
    health.Disconnected();
    inDoubt.store(true);
    // Sends in flight are lost with the link, or bounce once it is back: none waits for an
    // outcome that may never come.
    const auto list = pending.BarrierArrived(pending.BarrierMark());
    if (!list.empty()) hooks.delivered(list);
    barriers.LinkDown();
    barrierTimer->cancel();
  }
  void linkBack() {
    reconnects.Add();
    logger::Cluster.Info("link up");
    const auto now = Clock::now();
    change(health.Reconnected(now));
    inDoubt.store(health.Now() != LinkHealth::State::Serving);
    {
      // Their heartbeats could not reach this node either: none is buried for that silence.
      std::lock_guard lock(peersMu);
      for (auto& [name, at] : peers) at = now;
    }
    // Claims made while the link was away never left: every key held is claimed again, with the
    // stamp of its attach, so that a newer attach elsewhere meanwhile still wins.
    for (auto& [key, entry] : held) claim(key, entry.stamp);
    onRosterThread([this] { roster->LinkBack(); });
    sendOwed();
    act(barriers.LinkBack(sendsOpen()));
  }
  void checkHealth() {
    if (closing.load()) return;
    const auto now = Clock::now();
    if (wake.Tick(now) == WakeCheck::Verdict::Woken) handleWake(now);
    lastTick = now;
    change(health.Tick(now, link->LastAnswer()));
    inDoubt.store(health.Now() != LinkHealth::State::Serving);
    // A quiet link: something that comes back shows whether the engine still answers.
    if (health.WantsEcho(now)) (void)link->Publish(subjects.Echo(), {});
    healthTimer->expires_after(healthTick(settings));
    healthTimer->async_wait([this](boost::system::error_code ec) {
      if (!ec) checkHealth();
    });
  }
  void change(LinkHealth::Change what) {
    switch (what) {
      case LinkHealth::Change::None: return;
      case LinkHealth::Change::Fence:
        fenced.store(true);
        logger::Cluster.Error("fenced: the engine has not answered for", seconds(settings.FenceAfter),
                              "s: closing every connection");
        hooks.fenceChanged(true);
        return;
      case LinkHealth::Change::Unfence:
        fenced.store(false);
        logger::Cluster.Info("unfenced: serving again");
        hooks.fenceChanged(false);
        sendOwed();
        return;
    }
  }

  // ---- heartbeats
  void beat() {
    if (closing.load()) return;
    const auto now = Clock::now();
    // A node that has just woken buries nobody for the heartbeats it slept through.
    if (awake()) buryTheSilent(now);
    (void)link->Publish(subjects.Heartbeat(subjects.Node()), Encode(Claim{clock.Now()}));
    heartbeatTimer->expires_after(millis(settings.Heartbeat));
    heartbeatTimer->async_wait([this](boost::system::error_code ec) {
      if (!ec) beat();
    });
  }
  /// The process was stopped past the time the others wait before speaking for it, and one of
  /// them may have sent its pages' notices. None of its connections goes on as if nothing had
  /// happened: every key is let go here silently (as a yield: the closes that follow send
  /// nothing), each page's notice is owed, and the roster decides who sends it (this node when
  /// its entry is still its own, nobody when a survivor's obituary cleared it); then every
  /// connection is closed. Its obituary is taken back, so that a later death of this node is
  /// announced again, and the peers, whose heartbeats it missed while it slept, get a fresh
  /// dead_after rather than being buried by a node that was not listening.
  ///
  /// Runs on the link thread once the wake check saw the gap (WakeCheck); until it is done no
  /// thread delivers or routes anything.
  void handleWake(Clock::time_point now) {
    logger::Cluster.Error("this node was stopped for", seconds(std::chrono::duration<double>(now - lastTick).count()),
                          "s: closing every connection");
    {
      std::lock_guard lock(peersMu);
      for (auto& [name, at] : peers) at = now;
    }
    for (const auto& key : heldKeys()) {
      hooks.yielded(key);
      release(key, key.kind != KeyKind::Server);
    }
    onRosterThread([this] { roster->TakeBackObituary(); });
    hooks.fenceChanged(true);
    if (!fenced.load()) hooks.fenceChanged(false);
    wake.Handled(Clock::now());
    sendOwed();
  }
  std::vector<Key> heldKeys() const {
    std::vector<Key> keys;
    keys.reserve(held.size());
    for (const auto& [key, entry] : held) keys.push_back(key);
    return keys;
  }
  /// Any thread, before it delivers or routes: false while this node has just woken from a
  /// sleep its peers may have taken for its death. The first thread to see it starts the handling.
  bool awake() {
    const auto verdict = wake.Check(Clock::now());
    if (verdict == WakeCheck::Verdict::Woken) onLinkThread([this] { handleWake(Clock::now()); });
    return verdict == WakeCheck::Verdict::Awake;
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
        if (now - it->second <= millis(settings.DeadAfter)) {
          ++it;
          continue;
        }
        dead.push_back(it->first);
        it = peers.erase(it);
      }
    }
    for (auto& name : dead) {
      logger::Cluster.Warning("peer gone:", name);
      onRosterThread([this, name] { roster->Bury(name); });
    }
  }
  std::size_t nodesAlive() const {
    const auto now = Clock::now();
    std::lock_guard lock(peersMu);
    std::size_t alive = 1;
    for (const auto& [name, at] : peers)
      if (now - at < millis(settings.DeadAfter)) ++alive;
    return alive;
  }
};

errors::Result<std::unique_ptr<Node>> Node::Start(const Settings& settings, const std::string& host, NodeHooks hooks) {
  const std::string name = NodeName(settings.NodeName.empty() ? host : settings.NodeName, bootSuffix());
  auto impl = std::make_unique<Impl>(settings, std::move(hooks), name);
  Impl* self = impl.get();
  LinkOptions options;
  options.Urls = Settings::ParseUrls(settings.NatsUrls);
  options.Name = name;
  auto [security, securityErr] = ReadLinkSecurity(settings);
  if (securityErr) return {nullptr, securityErr};
  options.Security = std::move(security);
  options.InboxPrefix = self->subjects.LibraryInboxPrefix();
  options.DeliveryThreads = settings.DeliveryThreads;
  options.Ping = millis(settings.LinkPing);
  options.MaxBufferedBytes = settings.MaxLinkBufferBytes;
  LinkEvents events;
  events.disconnected = [self] {
    if (!self->closing.load()) self->onLinkThread([self] { self->linkDown(); });
  };
  events.reconnected = [self] {
    if (!self->closing.load()) self->onLinkThread([self] { self->linkBack(); });
  };
  events.asyncError = [self](std::string text) {
    self->drop(Drop::SlowConsumer);
    logger::Cluster.Warning("engine:", text);
  };
  auto [link, err] = Link::Connect(options, std::move(events));
  if (err) return {nullptr, err};
  self->link = std::move(link);
  auto& io = self->io();
  self->healthTimer = std::make_unique<asio::steady_timer>(io);
  self->heartbeatTimer = std::make_unique<asio::steady_timer>(io);
  self->barrierTimer = std::make_unique<asio::steady_timer>(io);

  const struct {
    std::string subject;
    Link::Handler handler;
  } subscriptions[] = {
      {self->subjects.Inbox(), [self](const LinkMessage& m) { self->onInbox(m); }},
      {self->subjects.AllHeartbeats(), [self](const LinkMessage& m) { self->onHeartbeat(m); }},
      {settings.SubjectPrefix + ".n.*.bye", [self](const LinkMessage& m) { self->onBye(m); }},
  };
  for (const auto& s : subscriptions) {
    if (auto [id, subErr] = self->link->Subscribe(s.subject, s.handler); subErr) return {nullptr, subErr};
  }
  if (settings.Roster) self->startRoster();
  // Before the I/O threads run: their sends are batched per pass from their first pass on.
  Impl::running.store(self, std::memory_order_release);
  static const bool hookAdded = (executors::AddEndOfPassHook(&Impl::endOfPass), true);
  (void)hookAdded;
  asio::post(io, [self] {
    self->beat();
    self->checkHealth();
  });
  logger::Cluster.Info("joined as", name);
  return {std::unique_ptr<Node>(new Node(std::move(impl))), errors::Error()};
}

Node::Node(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Node::~Node() {
  impl_->closing.store(true);
  Impl* self = impl_.get();
  Impl::running.compare_exchange_strong(self, nullptr);
  // The timers belong to the link thread and its io_context, which the link's destructor takes
  // down: they go there first (nothing arms one once closing is set), and that destructor joins
  // the thread.
  asio::post(impl_->io(), [impl = impl_.get()] {
    impl->healthTimer.reset();
    impl->heartbeatTimer.reset();
    impl->barrierTimer.reset();
  });
  impl_->stopRoster();
  // Deleted while impl_->link still points to it: what the link thread runs while the link
  // closes (the timers' ends, work posted before) may still reach it.
  delete impl_->link.get();
  (void)impl_->link.release();
}

void Node::Hold(const Key& key) {
  impl_->onLinkThread([impl = impl_.get(), key] { impl->hold(key); });
}

void Node::Release(const Key& key, bool noticeOwed) {
  impl_->onLinkThread([impl = impl_.get(), key, noticeOwed] { impl->release(key, noticeOwed); });
}

errors::Result<std::uint64_t> Node::Send(std::uint64_t owner, const Key& dest, const Frame& frame) {
  return impl_->send(owner, dest, frame, true);
}

void Node::SendNotice(const Key& dest, const Frame& frame, const Key& page) {
  Impl* impl = impl_.get();
  if (passBatch().active) {
    // Behind the page's own crossing frames of this pass, in the batch they went to; one that
    // the link refuses, now or when the batch goes, is owed.
    if (auto [seq, err] = impl->send(0, dest, frame, true, &page); err)
      impl->onLinkThread([impl, page] { impl->owe(page); });
    return;
  }
  // Off an I/O thread (the roster's, the link's): in the link thread's order, after what the
  // I/O threads handed it before.
  impl->onLinkThread([impl, dest, frame, page] {
    if (auto [seq, err] = impl->send(0, dest, frame, false, &page); err) impl->owe(page);
  });
}

void Node::TakeOver(const Key& page, std::function<void()> done) {
  Impl* impl = impl_.get();
  if (!impl->roster || !Serving()) {
    done();
    return;
  }
  impl->onRosterThread([impl, page, done = std::move(done)] {
    impl->roster->TakeFromDead(page);
    done();
  });
}

errors::Result<std::uint64_t> Node::Impl::send(std::uint64_t owner, const Key& dest, const Frame& frame,
                                               bool mayWaitForPass, const Key* noticeFor) {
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
    if (noticeFor != nullptr)
      batch.AddFrame(PassBatch::Kind::Notice, buffers.subject, buffers.reply, frame, owner, *seq, *noticeFor);
    else
      batch.AddFrame(PassBatch::Kind::Frame, buffers.subject, buffers.reply, frame, owner, *seq);
    return {*seq, errors::Error()};
  }
  buffers.envelope.clear();
  appendFrameEnvelope(frame, buffers.envelope);
  auto err = n.link->Publish(buffers.subject, buffers.envelope, buffers.reply);
  trim(buffers.envelope);
  if (err) {
    n.pending.Cancel(*seq);
    n.drop(n.refusal(err));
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
  if (PassBatch& batch = passBatch(); batch.active) {
    // Behind the sender's crossing frames of this pass: its earlier frames to that page arrive first.
    n.subjectOf(dest, sendBuffers().subject);
    batch.AddProbe(sendBuffers().subject, n.subjects.Answer(*seq), owner, *seq);
    return {*seq, errors::Error()};
  }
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
bool Node::Awake() { return impl_->awake(); }
bool Node::Serving() { return impl_->serving(); }
bool Node::NoticeGoesNow() {
  // With the roster on, a page that leaves while the engine is in doubt may have attached on
  // another node whose claim has not come through: the roster decides once the engine answers.
  return impl_->serving() && (!impl_->roster || !impl_->inDoubt.load());
}
bool Node::Attaches() { return impl_->attaches(); }
bool Node::LinkUp() const { return impl_->link->Up(); }
const std::string& Node::Name() const { return impl_->subjects.Node(); }
std::chrono::milliseconds Node::ProbeTimeout() const { return millis(impl_->settings.ProbeTimeout); }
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
  gauge("relay_cluster_fenced", "Whether the node refuses service, the engine having not answered for too long.",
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
