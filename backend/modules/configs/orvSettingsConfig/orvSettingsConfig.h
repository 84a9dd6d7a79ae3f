#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "modules/configs/serverConfig/unknownKeys.h"
#include "platform/errors/Error.h"

namespace orvSettingsConfig {

/// voice_web_code: how new mobile web codes are made.
struct VoiceWebCode {
  std::string Letters;      ///< letters: the alphabet, used byte by byte
  std::int64_t Length = 0;  ///< length: the number of characters of a code
};

/// The settings file named by config.yaml's orv_settings_config_path.
struct Config {
  orvSettingsConfig::VoiceWebCode VoiceWebCode;  ///< voice_web_code
};

/// Filled once by LoadOrvSettingsConfig during start-up, read-only afterwards.
extern Config Cfg;

/// Reads the settings file at path (config.yaml's orv_settings_config_path) into Cfg; a parse
/// failure, or settings that cannot give a code (negative length, or empty letters with a
/// positive length), end the process (exit 1).
void LoadOrvSettingsConfig(const std::string& path);

/// Parses YAML text into a Config. On failure, a default Config and the parser's error text. On
/// success, the keys that name no field go to unknownKeys when it is given; they are not an error.
errors::Result<Config> ParseOrvSettingsConfig(std::string_view text,
                                              std::vector<serverConfig::UnknownKey>* unknownKeys = nullptr);

}  // namespace orvSettingsConfig
