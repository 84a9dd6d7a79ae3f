#include "modules/configs/orvSettingsConfig/orvSettingsConfig.h"

#include "modules/configs/orvSettingsConfig/settingsCheck.h"
#include "modules/configs/serverConfig/configFile.h"
#include "modules/configs/serverConfig/serverConfig.h"
#include "modules/logger/logger.h"

namespace orvSettingsConfig {

Config Cfg;

bool ParseOrvSettingsConfig(std::string_view text, Config& out, std::string& error,
                            std::vector<serverConfig::UnknownKey>* unknownKeys) {
  serverConfig::YamlReader yaml;
  YAML::Node root;
  Config cfg;
  auto readVoiceWebCode = [&](const YAML::Node& node, std::string_view path) {
    return yaml.Entries(node, path, [&](serverConfig::MappingKey& key, const YAML::Node& v) {
      if (key.Is("letters")) return yaml.Text(v, key.Path(), cfg.VoiceWebCode.Letters);
      if (key.Is("length")) return yaml.Int(v, key.Path(), cfg.VoiceWebCode.Length);
      return true;
    });
  };
  const bool ok =
      yaml.Load(text, root) && yaml.Document(root, "settings", [&](serverConfig::MappingKey& key, const YAML::Node& v) {
        if (key.Is("voice_web_code")) return readVoiceWebCode(v, key.Path());
        return true;
      });
  if (!ok) {
    error = yaml.Error();
    return false;
  }
  out = std::move(cfg);
  if (unknownKeys) *unknownKeys = yaml.UnknownKeys();
  return true;
}

bool CheckOrvSettingsConfig(const Config& cfg, std::string& error) {
  if (cfg.VoiceWebCode.Length < 0) {
    error = "voice_web_code.length must not be negative";
    return false;
  }
  if (cfg.VoiceWebCode.Length > 0 && cfg.VoiceWebCode.Letters.empty()) {
    error = "voice_web_code.letters must not be empty when length is positive";
    return false;
  }
  return true;
}

void LoadOrvSettingsConfig() {
  const std::string& path = serverConfig::Cfg.OrvSettingsConfigPath;
  std::string text, error;
  if (!serverConfig::ReadWholeFile(path, text, error)) {
    logger::Plain("failed to load yaml file " + error);
    text.clear();
  }
  std::vector<serverConfig::UnknownKey> unknownKeys;
  if (!ParseOrvSettingsConfig(text, Cfg, error, &unknownKeys))
    serverConfig::ExitWithPlainLine("failed to unmarshal orvSettingsConfig " + error);
  serverConfig::LogUnknownKeys(unknownKeys, path);
  if (!CheckOrvSettingsConfig(Cfg, error)) serverConfig::ExitWithPlainLine("invalid orvSettingsConfig: " + error);
}

}  // namespace orvSettingsConfig
