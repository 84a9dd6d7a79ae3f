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
  std::string NatsUrls;         ///< nats_urls: comma-separated engine URLs; empty = one node, no engine
  std::string NodeName;         ///< node_name: "" = the host name; every start adds a boot suffix
  std::string CredentialsFile;  ///< credentials_file: NATS user credentials (a .creds file); "" = none
  std::string User;             ///< user: the engine's user name, its password in password_file; "" = none
  std::string PasswordFile;     ///< password_file: the file holding that user's password
  std::string TlsCaFile;        ///< tls_ca_file: the CAs the engine's certificate must chain to; "" = the system's
  std::string TlsCertFile;      ///< tls_cert_file: this node's certificate chain, for an engine that asks for one
  std::string TlsKeyFile;       ///< tls_key_file: its private key
  std::string TlsServerName;    ///< tls_server_name: the name the engine's certificate must carry; "" = each URL's host
  std::string SubjectPrefix = "relay";  ///< subject_prefix
  int DeliveryThreads = 2;      ///< delivery_threads: the engine library's message delivery pool
  double LinkPing = 1;          ///< link_ping: two missed pings drop the link
  double Heartbeat = 0.5;       ///< heartbeat: the interval of this node's heartbeat
  double FenceAfter = 1;        ///< fence_after: a link down this long closes every connection
  double DeadAfter = 6;         ///< dead_after: a peer silent this long is declared gone
  double ProbeTimeout = 1;      ///< probe_timeout: an unanswered probe counts as "not held"
  double BarrierInterval = 0.005;  ///< barrier_interval: how often a barrier frees resolved sends
  std::int64_t MaxLinkBufferBytes = 67108864;  ///< max_link_buffer_bytes: unsent bytes past which a crossing send fails
  std::int64_t MaxUnresolved = 65536;  ///< max_unresolved: crossing sends awaiting their outcome; past it one fails
  bool Roster = true;           ///< roster: the "<prefix>-roster" key-value bucket
  int RosterReplicas = 1;       ///< roster_replicas: the bucket's copies among the engine's servers (1 to 5)

  /// Whether the relay runs as a node of a cluster.
  bool Enabled() const { return !ParseUrls(NatsUrls).empty(); }
  /// Whether the link is TLS: its URLs are tls:// (Check refuses a mix, and TLS keys without them).
  bool Tls() const;

  /// The URLs of a nats_urls value: comma-separated, blanks around each ignored, empty pieces
  /// dropped.
  static std::vector<std::string> ParseUrls(std::string_view urls);
};

/// A nats_urls value that holds text but no URL (blanks and commas alone) is refused: it cannot
/// mean one node, which an absent or empty value does. No error otherwise.
errors::Error CheckUrls(std::string_view natsUrls);

/// What is wrong with the settings, every problem named by its key, or no error: positive
/// times, at least one delivery thread, positive bounds, a valid prefix (one word while the
/// roster's bucket is named after it) and node name,
/// dead_after > fence_after + 3 * link_ping + heartbeat, so that a partitioned node has closed
/// its connections before any peer speaks for them, and a link that is TLS to every URL or to
/// none, the TLS keys only with tls:// URLs, a certificate with its key, a user with its password
/// file, and one way of giving credentials. The files themselves are read when the node starts.
errors::Error Check(const Settings& settings);

}  // namespace cluster
