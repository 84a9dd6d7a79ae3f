#include "modules/configs/serverConfig/serverConfig.h"

#include "modules/configs/serverConfig/configFile.h"
#include "modules/logger/logger.h"

#include <utility>

namespace serverConfig {

Config Cfg;

namespace {

bool readMongoDB(YamlReader& yaml, const YAML::Node& node, MongoDB& out) {
  return yaml.Entries(node, "mongodb", [&](std::string_view key, const YAML::Node& v) {
    if (key == "hostname") return yaml.Text(v, "mongodb.hostname", out.Hostname);
    if (key == "port") return yaml.Text(v, "mongodb.port", out.Port);
    if (key == "database") return yaml.Text(v, "mongodb.database", out.Database);
    if (key == "username") return yaml.Text(v, "mongodb.username", out.Username);
    if (key == "password") return yaml.Text(v, "mongodb.password", out.Password);
    return true;
  });
}

bool readServers(YamlReader& yaml, const YAML::Node& node, Servers& out) {
  return yaml.Entries(node, "servers", [&](std::string_view key, const YAML::Node& v) {
    if (key == "minecraft")
      return yaml.Entries(v, "servers.minecraft", [&](std::string_view key, const YAML::Node& v) {
        if (key == "host") return yaml.Text(v, "servers.minecraft.host", out.MinecraftServer.Host);
        if (key == "access_key") return yaml.Text(v, "servers.minecraft.access_key", out.MinecraftServer.AccessKey);
        if (key == "max_message_bytes")
          return yaml.Int(v, "servers.minecraft.max_message_bytes", out.MinecraftServer.MaxMessageBytes);
        if (key == "max_queue_bytes")
          return yaml.Int(v, "servers.minecraft.max_queue_bytes", out.MinecraftServer.MaxQueueBytes);
        return true;
      });
    if (key == "web")
      return yaml.Entries(v, "servers.web", [&](std::string_view key, const YAML::Node& v) {
        if (key == "host") return yaml.Text(v, "servers.web.host", out.WebServer.Host);
        if (key == "allowed_origins") {
          out.WebServer.HasAllowedOrigins = true;
          return yaml.Text(v, "servers.web.allowed_origins", out.WebServer.AllowedOrigins);
        }
        if (key == "max_message_bytes") return yaml.Int(v, "servers.web.max_message_bytes", out.WebServer.MaxMessageBytes);
        if (key == "max_queue_bytes") return yaml.Int(v, "servers.web.max_queue_bytes", out.WebServer.MaxQueueBytes);
        return true;
      });
    if (key == "admin")
      return yaml.Entries(v, "servers.admin", [&](std::string_view key, const YAML::Node& v) {
        if (key == "host") return yaml.Text(v, "servers.admin.host", out.AdminServer.Host);
        return true;
      });
    return true;
  });
}

bool readTimeouts(YamlReader& yaml, const YAML::Node& node, Timeouts& out) {
  return yaml.Entries(node, "timeouts", [&](std::string_view key, const YAML::Node& v) {
    if (key == "write_stall") return yaml.Number(v, "timeouts.write_stall", out.WriteStall);
    if (key == "request_head") return yaml.Number(v, "timeouts.request_head", out.RequestHead);
    if (key == "keep_alive_idle") return yaml.Number(v, "timeouts.keep_alive_idle", out.KeepAliveIdle);
    if (key == "store_operation") return yaml.Number(v, "timeouts.store_operation", out.StoreOperation);
    if (key == "shutdown_grace") return yaml.Number(v, "timeouts.shutdown_grace", out.ShutdownGrace);
    return true;
  });
}

}  // namespace

bool CheckServerConfig(const Config& cfg, std::string& error) {
  const auto& s = cfg.Servers;
  const std::pair<const char*, std::int64_t> sizes[] = {
      {"servers.web.max_message_bytes", s.WebServer.MaxMessageBytes},
      {"servers.web.max_queue_bytes", s.WebServer.MaxQueueBytes},
      {"servers.minecraft.max_message_bytes", s.MinecraftServer.MaxMessageBytes},
      {"servers.minecraft.max_queue_bytes", s.MinecraftServer.MaxQueueBytes},
  };
  for (const auto& [key, value] : sizes) {
    if (value > 0) continue;
    error = std::string(key) + " must be positive";
    return false;
  }
  const auto& t = cfg.Timeouts;
  const std::pair<const char*, double> times[] = {
      {"timeouts.write_stall", t.WriteStall},         {"timeouts.request_head", t.RequestHead},
      {"timeouts.keep_alive_idle", t.KeepAliveIdle},  {"timeouts.store_operation", t.StoreOperation},
      {"timeouts.shutdown_grace", t.ShutdownGrace},
  };
  for (const auto& [key, value] : times) {
    if (value > 0 && value < 1e9) continue;  // also refuses NaN
    error = std::string(key) + " must be a positive number of seconds";
    return false;
  }
  return true;
}

bool ParseServerConfig(std::string_view text, Config& out, std::string& error) {
  YamlReader yaml;
  YAML::Node root;
  Config cfg;
  const bool ok = yaml.Load(text, root) && yaml.Entries(root, "config", [&](std::string_view key, const YAML::Node& v) {
    if (key == "debug") return yaml.Bool(v, "debug", cfg.Debug);
    if (key == "orv_settings_config_path") return yaml.Text(v, "orv_settings_config_path", cfg.OrvSettingsConfigPath);
    if (key == "mongodb") return readMongoDB(yaml, v, cfg.MongoDB);
    if (key == "servers") return readServers(yaml, v, cfg.Servers);
    if (key == "timeouts") return readTimeouts(yaml, v, cfg.Timeouts);
    return true;
  });
  if (!ok) {
    error = yaml.Error();
    return false;
  }
  out = std::move(cfg);
  return true;
}

void LoadServerConfig() {
  std::string text, error;
  if (!ReadWholeFile("config.yaml", text, error)) {
    logger::Plain("failed to load yaml file " + error);
    text.clear();
  }
  if (!ParseServerConfig(text, Cfg, error)) ExitWithPlainLine("failed to unmarshal config yaml" + error);
  if (!CheckServerConfig(Cfg, error)) ExitWithPlainLine("invalid config yaml: " + error);
}

}  // namespace serverConfig
