/*
 * Turns a YAML settings text into the global Cfg at start-up. The load step reads the file, parses
 * it into a fresh Config, moves that into Cfg, hands over the unknown keys and then checks the
 * values. Parsing and checking touch no global state and report by return value, while the load
 * step ends the process on either failure.
 */
#include "modules/configs/orvSettingsConfig/orvSettingsConfig.h"

#include "modules/configs/orvSettingsConfig/settingsCheck.h"
#include "modules/configs/serverConfig/configFile.h"
#include "modules/logger/logger.h"

namespace orvSettingsConfig {

Config Cfg;

errors::Result<Config> ParseOrvSettingsConfig(std::string_view text,
                                              std::vector<serverConfig::UnknownKey>* unknownKeys) {
  serverConfig::YamlReader yaml;
  YAML::Node root;
  Config cfg;
  auto readVoiceWebCode = [&](const YAML::Node& node, std::string_view path) {
    return yaml.Entries(node, path, [&](serverConfig::MappingKey& key, const YAML::Node& v) {
      if (key.Is("letters")) return yaml.Text(v, key.Path(), cfg.VoiceWebCode.Letters);
      if (key.Is("length")) return yaml.Int(v, key.Path(), cfg.VoiceWebCode.Length);
      return errors::Error();
    });
  };
  errors::Error err = yaml.Load(text, root);
  if (!err) err = yaml.Document(root, "settings", [&](serverConfig::MappingKey& key, const YAML::Node& v) {
    if (key.Is("voice_web_code")) return readVoiceWebCode(v, key.Path());
    return errors::Error();
  });
  // A failure halfway may have filled some fields already; returning a new Config keeps those
  // partial values from the caller, and unknownKeys stays untouched.
  if (err) return {Config(), std::move(err)};
  if (unknownKeys) *unknownKeys = yaml.UnknownKeys();
  return {std::move(cfg), errors::Error()};
}

errors::Error CheckOrvSettingsConfig(const Config& cfg) {
  if (cfg.VoiceWebCode.Length < 0) return errors::Error("voice_web_code.length must not be negative");
  // Empty letters pass while the length is 0, which is what the defaults give, so an empty
  // settings file gets through this check.
  if (cfg.VoiceWebCode.Length > 0 && cfg.VoiceWebCode.Letters.empty())
    return errors::Error("voice_web_code.letters must not be empty when length is positive");
  return errors::Error();
}

void LoadOrvSettingsConfig(const std::string& path) {
  // An unreadable file is logged and read as empty text, which parses to the defaults.
  auto [text, readErr] = serverConfig::ReadWholeFile(path);
  if (readErr) logger::Plain("failed to load yaml file " + readErr.Text());
  std::vector<serverConfig::UnknownKey> unknownKeys;
  auto [cfg, parseErr] = ParseOrvSettingsConfig(text, &unknownKeys);
  if (parseErr) serverConfig::ExitWithPlainLine("failed to unmarshal orvSettingsConfig " + parseErr.Text());
  Cfg = std::move(cfg);
  // Comes before the check, so a misspelt "letters" is passed on before the exit it causes.
  serverConfig::LogUnknownKeys(unknownKeys, path);
  if (auto err = CheckOrvSettingsConfig(Cfg)) serverConfig::ExitWithPlainLine("invalid orvSettingsConfig: " + err.Text());
}

}  // namespace orvSettingsConfig
