#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "modules/cluster/HybridClock.h"
#include "modules/cluster/Key.h"

namespace cluster {

class Bucket;
struct BucketEntry;

/// A roster entry's value: the node that holds the key and the stamp of its claim, so that a
/// write never puts an older holder over a newer one. A value of an earlier build holds the
/// node's name alone: it reads as the oldest stamp of that node.
std::string RosterValue(const Stamp& stamp);
Stamp ParseRosterValue(std::string_view value);
/// The bucket's key for a page or game server, and the page a bucket key names (none for a game
/// server's or anything else).
std::string RosterKey(const Key& key);
std::optional<Key> PageOfRosterKey(std::string_view key);

/// The roster: which node holds each key, kept in the engine's bucket, so that the pages of a
/// node that dies get their disconnection notices from a survivor, and a page's notice goes
/// exactly once whoever sends it. Every change of an entry is a compare-and-set on its revision,
/// so of two nodes that speak for one page (the one it left, a survivor burying that one, the one
/// it came back on) exactly one does.
///
/// What this node wants the bucket to say is kept here, key by key: the keys it holds (each with
/// its claim's stamp), and the pages it let go whose entry is still to be cleared or whose notice
/// is owed. A change that cannot be made now (the link down, the engine slow, the bucket gone) is
/// kept and made by Settle, which the owner calls when the link is back and now and then while
/// something is left; a bucket found gone is made again and refilled with what is kept here.
///
/// Used on the roster thread only: every call may wait for the engine.
class Roster {
 public:
  struct Hooks {
    /// Whether the link is up: nothing is tried while it is down.
    std::function<bool()> linkUp;
    /// Whether a node is a live peer (its heartbeat came lately).
    std::function<bool(const std::string& node)> alive;
    /// The page's disconnection notice goes, from this node.
    std::function<void(const Key&)> notice;
    /// A call to the bucket failed (it is tried again).
    std::function<void(const std::string& what)> failed;
    /// This node took a dead peer's obituary and sent that many notices.
    std::function<void(const std::string& dead, std::size_t notices)> buriedBy;
    /// Whether a notice sent now reaches the game server notices go to: it is registered
    /// somewhere in the cluster. May ask the engine (half a second at most).
    std::function<bool()> noticeHeard;
    /// The steady clock, for how long an owed notice has waited.
    std::function<std::chrono::steady_clock::time_point()> now;
    /// A new stamp of this node's clock: a delete that sends the page's notice leaves it in its
    /// marker, so that a node whose own entry never got written sees whether that notice came
    /// after its attach.
    std::function<Stamp()> stamp;
  };

  /// How long an owed notice waits for its game server to be registered again: the outage that
  /// made it owed closed that server's connection too (a fence closes everything), and the server
  /// comes back once a node serves again, through the balancer's health check (two checks a
  /// second apart) and its own reconnect. Past it the notice goes anyway, and finds nobody, as one
  /// node's notice does while no game server is connected.
  static constexpr std::chrono::seconds noticeWait{30};

  Roster(Bucket& bucket, std::string self, Hooks hooks);

  /// This node holds key, claimed at stamp: the entry names it, unless a newer holder's does.
  /// When the entry names a node that died and whose obituary was taken, this node takes it, and
  /// the page's notice goes from here (its obituary can no longer send it).
  void Hold(const Key& key, const Stamp& stamp);
  /// This node let key go: its entry is deleted if it is still this node's. With owed, the
  /// page's notice could not go at its release (the link was down, the node fenced or woken):
  /// it goes once the entry is deleted, and not at all when another node holds the page now or
  /// a survivor's obituary cleared the entry (it sent the notice then). An owed notice waits,
  /// with the entry still this node's, until its game server is registered again (noticeWait at
  /// most): an attach elsewhere meanwhile takes the entry, and no notice goes.
  void Release(const Key& key, bool owed);
  /// The notice of a page let go here could not go after all (its publish was refused): owed as
  /// in Release, unless the page is held here again.
  void Owe(const Key& key);
  /// A page attaching here: when its entry names a node that died and whose obituary was taken,
  /// the entry is deleted here and the page's notice goes from here now, before the page's first
  /// frame, as the obituary would have sent it (of the two, whichever deletes it sends it).
  void TakeFromDead(const Key& key);
  /// A peer went silent past dead_after: the survivor that takes its obituary deletes each of its
  /// entries and sends the notice of each page among them. An obituary cut short is finished by
  /// Settle.
  void Bury(const std::string& dead);
  /// This node is alive after all (it woke, or its link is back): an obituary a peer took of it
  /// goes, so that a later death is announced again.
  void TakeBackObituary();

  /// The link is back: the bucket is checked (an engine restarted without its store has none,
  /// and gets it again with what this node holds), what waited is made, and an obituary a peer
  /// took of this node while it could not be heard goes.
  void LinkBack();
  /// Makes what is still to be made, while the link is up: true once nothing is left. When the
  /// bucket was found gone it is made again first and refilled.
  bool Settle();
  /// Keys and obituaries still to be settled.
  std::size_t Unsettled() const { return dirty_.size() + burying_.size(); }
  /// Whether owed notices wait for their game server to be registered again.
  bool NoticesWaiting() const;

 private:
  struct KeyState {
    std::optional<Stamp> held;      ///< this node holds the key, claimed at this stamp
    std::optional<Stamp> attached;  ///< the stamp of this node's last attach of it, kept past its release
    bool inBucket = false;          ///< our entry was written and we have not seen it go
    bool owed = false;              ///< the page's notice waits for its entry's deletion
    /// Since when the owed notice waits for its game server (set at its first try).
    std::optional<std::chrono::steady_clock::time_point> waitingSince;
  };
  /// Done: the entry says what keys_ does. Later: a call failed or raced, try again. Wait: an owed
  /// notice waits for its game server; the other keys go on.
  enum class Step { Done, Later, Wait };

  Step sync(const Key& key, KeyState& state);
  Step syncHeld(const Key& key, KeyState& state);
  Step syncReleased(const Key& key, KeyState& state);
  Step walk(const std::string& dead);
  /// Whether the key's last entry is the marker of another node's delete that sent the page's
  /// notice after this node's last attach of it: that notice told of the page's leaving here too.
  bool noticeSentSinceAttach(const BucketEntry& last, const KeyState& state) const;
  /// The marker of a delete that sends the page's notice.
  std::string noticeMarker() const;
  /// Whether an owed notice may go now: its game server is registered, or it has waited
  /// noticeWait. Asks at most once a round.
  bool noticeMayGo(KeyState& state);
  /// Whether a node that is no live peer was buried: its obituary is there. nullopt: unknown.
  std::optional<bool> buried(const std::string& node);
  void mark(const Key& key);
  void settleKey(const Key& key);
  bool ensureBucket();
  void fail(const std::string& what);

  Bucket& bucket_;
  const std::string self_;
  const Hooks hooks_;
  std::unordered_map<Key, KeyState, KeyHash> keys_;
  std::vector<Key> dirty_;      ///< keys whose entry is not yet what keys_ says, in the order they changed
  std::set<std::string> burying_;  ///< dead nodes whose obituary is this node's to take or to finish
  bool suspect_ = false;        ///< a call failed: the next Settle first checks that the bucket is there
  std::optional<bool> heard_;   ///< this round's answer of noticeHeard
};

}  // namespace cluster
