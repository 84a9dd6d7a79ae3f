#include "modules/configs/serverConfig/serverConfig.h"

#include "modules/configs/serverConfig/configFile.h"
#include "modules/logger/logger.h"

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
        return true;
      });
    if (key == "web")
      return yaml.Entries(v, "servers.web", [&](std::string_view key, const YAML::Node& v) {
        if (key == "host") return yaml.Text(v, "servers.web.host", out.WebServer.Host);
        if (key == "allowed_origins") {
          out.WebServer.HasAllowedOrigins = true;
          return yaml.Text(v, "servers.web.allowed_origins", out.WebServer.AllowedOrigins);
        }
        return true;
      });
    return true;
  });
}

}  // namespace

bool ParseServerConfig(std::string_view text, Config& out, std::string& error) {
  YamlReader yaml;
  YAML::Node root;
  Config cfg;
  const bool ok = yaml.Load(text, root) && yaml.Entries(root, "config", [&](std::string_view key, const YAML::Node& v) {
    if (key == "debug") return yaml.Bool(v, "debug", cfg.Debug);
    if (key == "orv_settings_config_path") return yaml.Text(v, "orv_settings_config_path", cfg.OrvSettingsConfigPath);
    if (key == "mongodb") return readMongoDB(yaml, v, cfg.MongoDB);
    if (key == "servers") return readServers(yaml, v, cfg.Servers);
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
}

}  // namespace serverConfig
