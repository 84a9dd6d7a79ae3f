#pragma once

#include <string>
#include <string_view>

namespace serverConfig {

/// mongodb: connection settings of the player store.
struct MongoDB {
  std::string Hostname;  ///< hostname
  std::string Port;      ///< port
  std::string Database;  ///< database
  std::string Username;  ///< username
  std::string Password;  ///< password
};

/// servers.minecraft: the game servers' listener.
struct MinecraftServer {
  std::string Host;       ///< host, "host:port"
  std::string AccessKey;  ///< access_key
};

/// servers.web: the pages' listener.
struct WebServer {
  std::string Host;            ///< host, "host:port"
  std::string AllowedOrigins;  ///< allowed_origins: comma-separated page origins for the cross-origin policy
  bool HasAllowedOrigins = false;  ///< whether allowed_origins was given at all
};

struct Servers {
  serverConfig::MinecraftServer MinecraftServer;  ///< minecraft
  serverConfig::WebServer WebServer;              ///< web
};

/// config.yaml
struct Config {
  bool Debug = false;                 ///< debug
  std::string OrvSettingsConfigPath;  ///< orv_settings_config_path
  serverConfig::MongoDB MongoDB;      ///< mongodb
  serverConfig::Servers Servers;      ///< servers
};

/// Filled once by LoadServerConfig during start-up, read-only afterwards.
extern Config Cfg;

/// Reads config.yaml from the working directory into Cfg; a parse failure ends the process (exit 1).
void LoadServerConfig();

/// Parses YAML text into a Config. Returns false with the parser's error text on failure
/// (not YAML, a duplicate key in one mapping, a value of the wrong kind).
bool ParseServerConfig(std::string_view text, Config& out, std::string& error);

}  // namespace serverConfig
