#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "modules/cluster/Settings.h"
#include "modules/configs/serverConfig/unknownKeys.h"
#include "platform/errors/Error.h"

namespace serverConfig {

/// mongodb: connection settings of the player store.
struct MongoDB {
  std::string Hostname;  ///< hostname
  std::string Port;      ///< port
  std::string Database;  ///< database
  std::string Username;  ///< username
  std::string Password;  ///< password
};

inline constexpr std::int64_t mebibyte = 1 << 20;

/// servers.minecraft: the game servers' listener.
struct MinecraftServer {
  std::string Host;       ///< host, "host:port"
  std::string AccessKey;  ///< access_key
  std::int64_t MaxMessageBytes = mebibyte;    ///< max_message_bytes: a bigger incoming message closes with 1009
  std::int64_t MaxQueueBytes = 16 * mebibyte;  ///< max_queue_bytes: a connection's outgoing queue bound
  double MaxFramesPerSecond = 0;  ///< max_frames_per_second: incoming frames a second (burst 2 s); 0 = no limit
  double MaxBytesPerSecond = 0;   ///< max_bytes_per_second: incoming bytes a second (burst 2 s); 0 = no limit
  std::int64_t MaxLoggedFramesPerSecond = 0;  ///< max_logged_frames_per_second: "message received" lines; 0 = all
};

/// servers.web: the pages' listener.
struct WebServer {
  std::string Host;            ///< host, "host:port"
  std::string AllowedOrigins;  ///< allowed_origins: comma-separated page origins for the cross-origin policy
  bool HasAllowedOrigins = false;  ///< whether allowed_origins was given at all
  std::int64_t MaxMessageBytes = mebibyte;  ///< max_message_bytes
  std::int64_t MaxQueueBytes = mebibyte;    ///< max_queue_bytes
  double MaxFramesPerSecond = 1000;         ///< max_frames_per_second: incoming frames a second per page (burst 2 s)
  double MaxBytesPerSecond = mebibyte;      ///< max_bytes_per_second: incoming bytes a second per page (burst 2 s)
  std::int64_t MaxLoginFailuresPerMinute = 20;  ///< max_login_failures_per_minute: per client address; 0 is no limit
  std::string TrustedProxies;  ///< trusted_proxies: comma-separated IPv4 or IPv6 addresses whose X-Forwarded-For is believed
  std::int64_t MaxAdmissionFailuresPerMinute = 20;  ///< max_admission_failures_per_minute: unknown cookies at /ws; 0 is no limit
  std::int64_t ThrottleAddresses = 16384;           ///< throttle_addresses: client addresses each throttle table keeps
  std::int64_t MaxConnectionsPerAddress = 256;      ///< max_connections_per_address: open /ws per client; 0 is no limit
  std::int64_t MaxConnectionsPerToken = 4;          ///< max_connections_per_token: open /ws per cookie; 0 is no limit
  std::int64_t MaxLoggedFramesPerSecond = 20;       ///< max_logged_frames_per_second: "message received" lines; 0 = all
};

/// servers.admin: the operators' listener (health, readiness, metrics); off when Host is empty.
struct AdminServer {
  std::string Host;  ///< host, "host:port"
};

struct Servers {
  serverConfig::MinecraftServer MinecraftServer;  ///< minecraft
  serverConfig::WebServer WebServer;              ///< web
  serverConfig::AdminServer AdminServer;          ///< admin
};

/// timeouts, in seconds: the bounds that keep one peer from holding resources for ever.
struct Timeouts {
  double WriteStall = 10;      ///< write_stall: a connection whose oldest write makes no progress this long is closed
  double RequestHead = 30;     ///< request_head: a plain HTTP request must arrive whole within it
  double KeepAliveIdle = 60;   ///< keep_alive_idle: an idle keep-alive HTTP connection is closed after it
  double StoreOperation = 30;  ///< store_operation: the bound of every player store operation
  double ShutdownGrace = 5;    ///< shutdown_grace: what in-flight work gets when the relay stops
};

/// config.yaml
struct Config {
  bool Debug = false;                 ///< debug
  std::string OrvSettingsConfigPath;  ///< orv_settings_config_path
  serverConfig::MongoDB MongoDB;      ///< mongodb
  serverConfig::Servers Servers;      ///< servers
  serverConfig::Timeouts Timeouts;    ///< timeouts
  cluster::Settings Cluster;          ///< cluster: off (one node) unless nats_urls names an engine
};

/// A time from config.yaml, given in seconds, as the milliseconds the code waits.
inline std::chrono::milliseconds Millis(double seconds) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
}

/// Filled once by LoadServerConfig during start-up, read-only afterwards.
extern Config Cfg;

/// Reads config.yaml from the working directory into Cfg; a parse failure ends the process (exit 1).
void LoadServerConfig();

/// Checks the values that a parse cannot: sizes and times must be positive, the login limit not
/// negative, each trusted proxy an IPv4 or IPv6 address, and no listener's host an IPv6 address
/// (the listeners listen on IPv4 only). Returns the first failure; its text names the key.
errors::Error CheckServerConfig(const Config& cfg);

/// Parses YAML text into a Config. On failure, a default Config and the parser's error text
/// (not YAML, a duplicate key in one mapping, a value of the wrong kind). On success, the keys
/// that name no field go to unknownKeys when it is given; they are not an error.
errors::Result<Config> ParseServerConfig(std::string_view text, std::vector<UnknownKey>* unknownKeys = nullptr);

}  // namespace serverConfig
