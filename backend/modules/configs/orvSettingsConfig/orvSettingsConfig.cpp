#include "modules/configs/orvSettingsConfig/orvSettingsConfig.h"

#include "modules/configs/orvSettingsConfig/settingsCheck.h"
#include "modules/configs/serverConfig/configFile.h"
#include "modules/configs/serverConfig/serverConfig.h"
#include "modules/logger/logger.h"

namespace orvSettingsConfig {

Config Cfg;

bool ParseOrvSettingsConfig(std::string_view text, Config& out, std::string& error) {
  serverConfig::YamlReader yaml;
  YAML::Node root;
  Config cfg;
  const bool ok =
      yaml.Load(text, root) && yaml.Entries(root, "settings", [&](std::string_view key, const YAML::Node& v) {
        if (key != "voice_web_code") return true;
        return yaml.Entries(v, "voice_web_code", [&](std::string_view key, const YAML::Node& v) {
          if (key == "letters") return yaml.Text(v, "voice_web_code.letters", cfg.VoiceWebCode.Letters);
          if (key == "length") return yaml.Int(v, "voice_web_code.length", cfg.VoiceWebCode.Length);
          return true;
        });
      });
  if (!ok) {
    error = yaml.Error();
    return false;
  }
  out = std::move(cfg);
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
  if (!ParseOrvSettingsConfig(text, Cfg, error))
    serverConfig::ExitWithPlainLine("failed to unmarshal orvSettingsConfig " + error);
  if (!CheckOrvSettingsConfig(Cfg, error)) serverConfig::ExitWithPlainLine("invalid orvSettingsConfig: " + error);
}

}  // namespace orvSettingsConfig
