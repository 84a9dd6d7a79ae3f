#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "modules/cache/cache.h"
#include "modules/cluster/Settings.h"
#include "modules/cluster/Node.h"
#include "modules/cluster/envelope.h"
#include "platform/errors/Error.h"
#include "platform/http/webSocket.h"

// The routers' side of running as one node of several: what a destination that is not here
// becomes (a frame published to whoever holds it), and how what the sender gets back keeps the
// order of its frames when some of them crossed. With the cluster off none of it runs.

namespace serverCommunication {

/// Joins the cluster the settings name: connects to the engine (waiting for it: start-up only).
/// biggestMessage is the biggest message either listener takes: while the engine cannot carry
/// one that big, the node serves no connection and is not ready.
errors::Error StartCluster(const cluster::Settings& settings, std::size_t biggestMessage);
/// What the node asks of the relay (a frame from another node for a connection here, whether a
/// key is held here, a key another node took, ...), as StartCluster hands it to the node.
cluster::NodeHooks RelayHooks();
/// Whether the relay runs as a node of a cluster.
bool ClusterOn();
/// Whether the node takes new connections: always with the cluster off; else while its link is
/// up, it is neither fenced nor just woken (a second after a wake's handling), and the engine can
/// carry the biggest message the listeners take.
bool ClusterServing();
/// Whether a hub may attach a page or game server that connected: always with the cluster off;
/// else unless the node is fenced or has just woken, which close every connection.
bool ClusterAttaches();
/// Whether a hub may route the frame it holds from `from`: always with the cluster off (no clock
/// is read); else unless the node has just woken from a sleep its peers took for its death, or
/// `from` was open when the node last fenced or woke (it is being closed).
bool ClusterRoutes(const ws::Connection& from);
/// Why the node is not ready as a node of the cluster ("" when it is), one line per reason.
std::string ClusterNotReady();
/// At a graceful stop: the other nodes learn that this one goes.
void LeaveCluster();
/// Whether nothing published waits to be written to the engine (always, with the cluster off).
bool ClusterDrained();

/// This node attached a page, or a game server, or let one go.
void HoldPage(const std::string& uuid, cache::Page page);
/// A page that was attached here left: its disconnection notice goes to
/// the proxy, after the page's last frames; with the cluster on, its subject goes first, and a
/// notice that cannot go now (the node does not serve) goes once it can, if nobody else's roster
/// entry or obituary says otherwise.
void PageLeft(const std::string& uuid, cache::Page page);
/// A page about to attach: done runs once the roster has been asked whether the page's last
/// holder died and was buried (its notice then goes from here, before the page's first frame),
/// at once with the cluster or the roster off. done may run on another thread.
void TakeOverPage(const std::string& uuid, cache::Page page, std::function<void()> done);
void HoldServer(const std::string& name);
void ReleaseServer(const std::string& name);
/// The connection ended: what the routers kept for its order goes.
void SenderGone(const ws::Connection* conn);

/// Which of the routers' outcomes a bounce stands for, as the figures count them.
enum class BounceKind { PageAway, ServerNil };

/// Publishes message to whoever holds dest, for sender; when nobody does, bounce runs on the
/// sender's thread at the place of this frame among its outputs. A send that cannot go (the
/// link down or full) is warned "write:" on the route's logger, as a failed write is.
void CrossOrWarn(const ws::ConnPtr& sender, const cluster::Key& dest, cluster::RouteLogger logger,
                 std::string message, BounceKind kind, std::function<void()> bounce);
/// The same for the backend's own restart order, published at once: nobody waits for its
/// outcome; one that finds nobody is warned "mc client nil". False when it could not go.
bool CrossUnowned(const cluster::Key& dest, std::string message);
/// The disconnection notice of the player's page for dest, behind the
/// page's own crossing frames; one that finds nobody is warned "mc client nil".
void CrossNotice(const cluster::Key& dest, std::string message, const std::string& uuid, cache::Page page);

/// An output to sender (a reply, a 12, a 14, a missing-page notice): now, or, when earlier
/// frames of the sender crossed and their outcome is still open, after those outcomes.
void ToSender(const ws::ConnPtr& sender, std::function<void()> output);
/// Asks the other nodes whether either page of the player is held there; answer runs in the
/// sender's order, with false when nobody answered within the probe time.
void ProbeEitherPage(const ws::ConnPtr& sender, const std::string& uuid, std::function<void(bool held)> answer);

/// Appends the cluster's figures (nothing with the cluster off).
void WriteClusterMetrics(std::string& out);

}  // namespace serverCommunication
