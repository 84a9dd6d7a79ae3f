#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "modules/cluster/Key.h"
#include "modules/cluster/PendingTable.h"
#include "modules/cluster/Settings.h"
#include "modules/cluster/envelope.h"
#include "platform/errors/Error.h"

namespace cluster {

/// What an open crossing send or probe came to.
enum class Outcome {
  Bounced,  ///< the engine's 503: nobody holds the destination
  Held,     ///< a probe's answer: the key is held
  NotHeld,  ///< a probe's answer, 503 or time-out: it is not
  Lost,     ///< the send never left (the link refused it): no bounce, no delivery
};

/// What became of a frame from another node for a key held here.
enum class Delivery {
  Written,    ///< queued on the connection that holds the key
  NotHeld,    ///< no connection here holds it any more
  OverShare,  ///< a page's frame past its share of the destination's queue: dropped
  Failed,     ///< the write failed otherwise (the connection is closing)
};

/// What the node asks of the relay. Each says on which thread it runs; none may block.
struct NodeHooks {
  /// A delivery thread: a frame for a key subscribed here. The relay writes it to the
  /// connection that holds the key, or drops it when none does any more.
  std::function<Delivery(const Key&, Frame&&)> deliver;
  /// A delivery thread: whether a connection here holds the key (a probe's answer).
  std::function<bool(const Key&)> holds;
  /// The link thread: a newer attach on another node took the key; let it go silently.
  std::function<void(const Key&)> yielded;
  /// A delivery thread: the outcome of the open slot seq of owner; owner 0 for a frame sent
  /// with SendUnowned that bounced.
  std::function<void(std::uint64_t owner, std::uint64_t seq, Outcome)> resolved;
  /// A delivery thread: for each owner, every send up to that seq was delivered.
  std::function<void(const std::vector<PendingTable::Resolved>&)> delivered;
  /// The link thread: the node stops serving (true) or serves again (false).
  std::function<void(bool fenced)> fenceChanged;
  /// The roster's thread, or the link thread with the roster off: a page's disconnection notice
  /// goes from here (a page of a node that died, which nobody took since; or one let go here
  /// whose notice could not go then). Called once in the cluster for each page that left.
  std::function<void(const Key&)> lost;
};

/// The relay's side of the cluster: one engine connection, the subjects of the keys held here,
/// crossing sends and probes with their outcomes, claims, heartbeats, and the fence that closes
/// the node's service while it cannot reach the engine. What only the link's events change
/// (the keys held, the timers, the fence) lives on the link's thread; the I/O threads publish
/// directly, which only appends to the client's buffer.
class Node {
 public:
  /// Connects to the engine (waiting for it: call at start-up only) and subscribes the node's
  /// inbox and the heartbeats. host names the node when settings.nodeName is empty.
  static errors::Result<std::unique_ptr<Node>> Start(const Settings& settings, const std::string& host,
                                                     NodeHooks hooks);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  /// This node attached key: subscribe its subject (once) and claim it with a new stamp, on the
  /// link thread, in the order of the calls. Any thread.
  void Hold(const Key& key);
  /// This node let key go: unsubscribe its subject, and delete its roster entry if it is still
  /// this node's. With noticeOwed (a page let go while the node did not serve: the link down, the
  /// node fenced or just woken), the page's disconnection notice goes once the link serves again,
  /// and only if its entry was still this node's (nobody holds the page now, no survivor sent it);
  /// with the roster off, once the node serves again. Any thread.
  void Release(const Key& key, bool noticeOwed = false);
  /// A page about to attach here: when the roster names a holder that died and was buried, its
  /// entry is taken here and the page's notice sent (the obituary can then no longer send it)
  /// before done runs, on the roster thread; done runs at once when there is nothing to ask.
  void TakeOver(const Key& page, std::function<void()> done);

  /// Publishes frame to whoever holds dest, with a slot of owner's that closes at its 503
  /// (Outcome::Bounced) or when a later barrier shows it delivered. Its seq, or an error when
  /// the link is down or full or too many sends are open (nothing was sent).
  errors::Result<std::uint64_t> Send(std::uint64_t owner, const Key& dest, const Frame& frame);
  /// Publishes a frame nobody waits for (the restart order) at once, not at the end of the
  /// pass; a 503 is counted.
  errors::Error SendUnowned(const Key& dest, const Frame& frame);
  /// Publishes the disconnection notice of page: behind what the page's thread sent before it in
  /// this pass, or in the link thread's order off an I/O thread. A 503 is counted.
  void SendNotice(const Key& dest, const Frame& frame, const Key& page);
  /// Asks whoever holds dest whether it does: the slot closes with Held or NotHeld, or never when
  /// nobody answers: the caller gives up after ProbeTimeout() (GiveUp).
  errors::Result<std::uint64_t> Probe(std::uint64_t owner, const Key& dest);
  /// The probe seq timed out: its slot goes; true when it was still open.
  bool GiveUp(std::uint64_t seq);
  /// An output waits behind open sends: publish a barrier now unless one is on its way.
  void UrgeBarrier();

  /// At a graceful stop: tells the other nodes this one is going.
  void SayBye();

  bool Fenced() const;
  /// Whether a page's notice can go now: the link up, the node neither fenced nor just woken.
  bool Serving();
  /// Before a hub routes a frame: false while the node has just woken from a sleep long enough
  /// for its peers to have given it up, until its connections are closed. Any thread; one read
  /// of the clock.
  bool Awake();
  bool LinkUp() const;
  const std::string& Name() const;
  std::chrono::milliseconds ProbeTimeout() const;
  /// Whether a frame of that size fits the engine's max_payload with the envelope.
  bool Fits(std::size_t messageBytes) const;
  std::int64_t MaxPayload() const;
  /// Bytes published and not yet written to the engine.
  std::int64_t Buffered() const;

  /// Appends the node's figures in the Prometheus text format.
  void WriteMetrics(std::string& out) const;

  struct Impl;

 private:
  explicit Node(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace cluster
