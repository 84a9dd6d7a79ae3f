#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/Error.h"

namespace cluster {

/// The cluster: section of config.yaml. Times are in seconds. With no engine URL the relay runs
/// as one node and never opens the engine's library.
struct Settings {
  std::string natsUrls;         ///< nats_urls: comma-separated engine URLs; empty = one node, no engine
  std::string nodeName;         ///< node_name: "" = the host name; every start adds a boot suffix
  std::string credentialsFile;  ///< credentials_file: NATS user credentials; "" = none
  std::string subjectPrefix = "relay";  ///< subject_prefix
  int deliveryThreads = 2;      ///< delivery_threads: the engine library's message delivery pool
  double linkPing = 1;          ///< link_ping: two missed pings drop the link
  double heartbeat = 0.5;       ///< heartbeat: the interval of this node's heartbeat
  double fenceAfter = 1;        ///< fence_after: a link down this long closes every connection
  double deadAfter = 6;         ///< dead_after: a peer silent this long is declared gone
  double probeTimeout = 1;      ///< probe_timeout: an unanswered probe counts as "not held"
  double barrierInterval = 0.005;  ///< barrier_interval: how often a barrier frees resolved sends
  std::int64_t maxLinkBufferBytes = 67108864;  ///< max_link_buffer_bytes: unsent bytes past which a crossing send fails
  std::int64_t maxUnresolved = 65536;  ///< max_unresolved: crossing sends awaiting their outcome; past it one fails
  bool roster = true;           ///< roster: the "<prefix>-roster" key-value bucket
  int rosterReplicas = 1;       ///< roster_replicas: the bucket's copies among the engine's servers (1 to 5)

  /// Whether the relay runs as a node of a cluster.
  bool Enabled() const { return !ParseUrls(natsUrls).empty(); }

  /// The URLs of a nats_urls value: comma-separated, blanks around each ignored, empty pieces
  /// dropped.
  static std::vector<std::string> ParseUrls(std::string_view urls);
};

/// A nats_urls value that holds text but no URL (blanks and commas alone) is refused: it cannot
/// mean one node, which an absent or empty value does. No error otherwise.
errors::Error CheckUrls(std::string_view natsUrls);

/// What is wrong with the settings, every problem named by its key, or no error: positive
/// times, at least one delivery thread, positive bounds, a valid prefix (one word while the
/// roster's bucket is named after it) and node name, and
/// dead_after > fence_after + 3 * link_ping + heartbeat, so that a partitioned node has closed
/// its connections before any peer speaks for them.
errors::Error Check(const Settings& settings);

}  // namespace cluster
