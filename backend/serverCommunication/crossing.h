#pragma once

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
errors::Error StartCluster(const cluster::Settings& settings);
/// What the node asks of the relay (a frame from another node for a connection here, whether a
/// key is held here, a key another node took, ...), as StartCluster hands it to the node.
cluster::NodeHooks RelayHooks();
/// Whether the relay runs as a node of a cluster.
bool ClusterOn();
/// Whether the node takes new connections: always with the cluster off; else while its link is
/// up and it is not fenced.
bool ClusterServing();
/// Why the node is not ready as a node of the cluster ("" when it is), one line per reason.
std::string ClusterNotReady();
/// At a graceful stop: the other nodes learn that this one goes.
void LeaveCluster();
/// Whether nothing published waits to be written to the engine (always, with the cluster off).
bool ClusterDrained();

/// This node attached, or let go, a page or a game server.
void HoldPage(const std::string& uuid, cache::Page page);
void ReleasePage(const std::string& uuid, cache::Page page);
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
/// The same for the backend's own frames (notices, restart orders): nobody waits for their
/// outcome; one that finds nobody is warned "mc client nil". False when it could not go.
bool CrossUnowned(const cluster::Key& dest, std::string message);

/// An output to sender (a reply, a 12, a 14, a missing-page notice): now, or, when earlier
/// frames of the sender crossed and their outcome is still open, after those outcomes.
void ToSender(const ws::ConnPtr& sender, std::function<void()> output);
/// Asks the other nodes whether either page of the player is held there; answer runs in the
/// sender's order, with false when nobody answered within the probe time.
void ProbeEitherPage(const ws::ConnPtr& sender, const std::string& uuid, std::function<void(bool held)> answer);

/// Appends the cluster's figures (nothing with the cluster off).
void WriteClusterMetrics(std::string& out);

}  // namespace serverCommunication
